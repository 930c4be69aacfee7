#pragma once
// RTCShareController::onWorker: blocking work on the controller's worker
// threads, its answer handed back on the io_context, where the awaiting
// coroutine resumes.

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>

#include "screen_share/rtc_share_controller.hpp"

namespace zorvik::screen {

namespace on_worker_detail {
template <class R>
struct Signature {
  using type = void(R);
};
template <>
struct Signature<void> {
  using type = void();
};
}  // namespace on_worker_detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> RTCShareController::onWorker(F work) {
  using R = std::invoke_result_t<F>;
  using Signature = typename on_worker_detail::Signature<R>::type;
  auto main = io_.get_executor();
  auto& pool = workers_;
  auto initiated = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, Signature>(
      [&pool, main](auto handler, F job) {
        boost::asio::post(pool, [main, job = std::move(job), handler = std::move(handler)]() mutable {
          // The work and what it holds end here, before the main thread goes on.
          if constexpr (std::is_void_v<R>) {
            F(std::move(job))();
            boost::asio::post(main, [handler = std::move(handler)]() mutable { handler(); });
          } else {
            R answer = F(std::move(job))();
            boost::asio::post(main, [handler = std::move(handler), answer = std::move(answer)]() mutable {
              handler(std::move(answer));
            });
          }
        });
      },
      boost::asio::use_awaitable, std::move(work));
  // Awaited here, in this coroutine's frame: the initiation holds `work` by
  // reference until it runs.
  if constexpr (std::is_void_v<R>)
    co_await std::move(initiated);
  else
    co_return co_await std::move(initiated);
}

}  // namespace zorvik::screen
