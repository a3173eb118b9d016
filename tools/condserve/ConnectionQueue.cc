/*
 * Runs queued callbacks on a fixed set of threads, each looping to take one under the mutex;
 * shutdown lets them empty the queue before joining them.
 */
#include "tools/condserve/ConnectionQueue.h"

#include <utility>

namespace condserve {

ConnectionQueue::ConnectionQueue(std::size_t workers) : workers_(workers) {
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this] { Work(); });
  }
}

ConnectionQueue::~ConnectionQueue() { shutdown(); }

void ConnectionQueue::enqueue(std::function<void()> serve) {
  {
    std::lock_guard lock(mutex_);
    connections_.push_back(std::move(serve));
  }
  waiting_.notify_one();
}

void ConnectionQueue::shutdown() {
  {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
  }
  waiting_.notify_all();
  for (std::thread& thread : threads_) {
    // After an explicit shutdown the destructor comes here again, and joining a thread twice would
    // throw.
    if (thread.joinable()) thread.join();
  }
}

void ConnectionQueue::Work() {
  for (;;) {
    std::function<void()> serve;
    {
      std::unique_lock lock(mutex_);
      waiting_.wait(lock, [&] { return shutdown_ || !connections_.empty(); });
      if (connections_.empty()) return;  // shut down, and nothing waits
      // More waiting than there are workers: the newest first.
      bool crowd = connections_.size() > workers_;
      // With 4 workers, 5 waiting takes the newest, 4 the oldest.
      serve = std::move(crowd ? connections_.back() : connections_.front());
      if (crowd) {
        connections_.pop_back();
      } else {
        connections_.pop_front();
      }
    }
    // Called with the mutex released, so other workers and enqueue go on meanwhile.
    serve();
  }
}

}  // namespace condserve
