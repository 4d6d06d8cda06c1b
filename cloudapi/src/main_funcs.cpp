#include "main_funcs.h"

#include <chrono>
#include <cstdlib>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv {

namespace asio = boost::asio;

asio::awaitable<Result<void>> start_system_with_options(StartOptions options, bool init_logging) {
  (void)init_logging;
  if (options.data_dir && !options.data_dir->empty()) set_data_dir(*options.data_dir);
  apply_start_options(options);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!is_shutdown_requested()) {
    timer.expires_after(std::chrono::milliseconds(500));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return Result<void>{};
}

void dispose_system(int exit_code) { std::_Exit(exit_code); }

}  // namespace qv
