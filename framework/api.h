// Symbol visibility of the framework library. Everything is hidden by default; the
// framework's public types and calls carry ORV_API.
#pragma once

#define ORV_API __attribute__((visibility("default")))
