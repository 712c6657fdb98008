#pragma once
// The client side of the update service: the fetcher and its requests.

#include "core/net/cancel.hpp"
#include "core/net/client_info.hpp"
#include "core/net/fetch.hpp"
#include "core/net/fetcher.hpp"
#include "core/net/http_client.hpp"
#include "core/net/timer.hpp"
