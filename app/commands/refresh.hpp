#pragma once
// The catalogue refresh: fetch and verify the signed catalogue, keep it in
// App.catalog, in the data folder's cache (bytes as served) and its
// sequence floor and check time in state.json; a failure is stored as the
// catalogue error.

#include "app/ports.hpp"
#include "core/errors.hpp"

namespace vlt::app {

// Refused with kind offlineMode in offline mode; does nothing before consent.
// Blocks the calling thread for the fetch: call it from a task.
core::Status refresh_catalog(const AppHandle& handle);

}  // namespace vlt::app
