/*
 * Keeps one process-wide saver callback behind a mutex and launches it as a detached task on
 * request.
 */
#include "api/account_save.h"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace qv {

namespace {
std::mutex& saver_mutex() {
  static std::mutex m;
  return m;
}
CloudAccountSaver& saver_slot() {
  static CloudAccountSaver saver;
  return saver;
}
}  // namespace

void set_cloud_account_saver(CloudAccountSaver saver) {
  std::lock_guard lock(saver_mutex());
  saver_slot() = std::move(saver);
}

void start_cloud_account_save(const boost::asio::any_io_executor& ex, bool upload) {
  // Copied out so that the saver is called without the lock; one that installs another saver would
  // otherwise deadlock.
  CloudAccountSaver saver;
  {
    std::lock_guard lock(saver_mutex());
    saver = saver_slot();
  }
  if (!saver) return;
  boost::asio::co_spawn(ex, saver(upload), boost::asio::detached);
}

}  // namespace qv
