// The server's workers and the connections waiting for them.
//
// Each connection is served by one worker from its first request to its
// end (the HTTP library's model), so a crowd of connections that send
// nothing, or slowly, holds the workers until the client time-out lets each
// go. While there are workers for the connections waiting, they are served
// in the order they came; past that, the newest first: a client that just
// came is answered by the next worker set free, while the connections that
// have waited longest (in a crowd, most likely idle: those that send are
// answered in their turn) wait on. The crowd is then no longer than the
// time-out per worker in the way of a client's answer.
//
// Thread safety: what the HTTP library calls, from its threads.

#ifndef CONDENGINE_TOOLS_CONDSERVE_CONNECTIONQUEUE_H_
#define CONDENGINE_TOOLS_CONDSERVE_CONNECTIONQUEUE_H_

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace condserve {

class ConnectionQueue : public httplib::TaskQueue {
 public:
  explicit ConnectionQueue(std::size_t workers);
  ~ConnectionQueue() override;

  void enqueue(std::function<void()> serve) override;
  // Serves what waits, then ends the workers.
  void shutdown() override;

 private:
  void Work();

  const std::size_t workers_;
  std::mutex mutex_;
  std::condition_variable waiting_;
  std::deque<std::function<void()>> connections_;  // the newest last
  bool shutdown_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace condserve

#endif  // CONDENGINE_TOOLS_CONDSERVE_CONNECTIONQUEUE_H_
