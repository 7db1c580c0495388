/*
 * Keeps the provider last set in one atomic pointer, null at start, for use across threads.
 */
#include "framework/data_repository.h"

#include <atomic>

namespace {
std::atomic<DataRepositoryProvider> repositoryProvider{nullptr};
}

void setDataRepositoryProvider(DataRepositoryProvider provider) {
    repositoryProvider.store(provider);
}

DataRepositoryProvider getDataRepositoryProvider() {
    return repositoryProvider.load();
}
