// How a provider asks for the saved cloud-account data to be written again (after a token
// refresh gave it a new refresh token) without knowing the account registry above it: the
// registry installs the saver at start-up; until then nothing is saved.
#pragma once

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qv {

// upload: the saved data is also sent to the account service when the user syncs with it.
using CloudAccountSaver = std::function<boost::asio::awaitable<void>(bool upload)>;
void set_cloud_account_saver(CloudAccountSaver saver);

// Starts the save as its own task on ex and returns at once; its outcome is the saver's to log.
void start_cloud_account_save(const boost::asio::any_io_executor& ex, bool upload);

}  // namespace qv
