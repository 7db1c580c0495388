// The front end's data repository: opaque to the component, which only forwards its provider.
#pragma once

#include "framework/api.h"

class DataRepository;
using DataRepositoryProvider = DataRepository* (*)();

ORV_API void setDataRepositoryProvider(DataRepositoryProvider provider);
ORV_API DataRepositoryProvider getDataRepositoryProvider();
