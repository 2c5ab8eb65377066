// One client host's export worker (qxc/export/export_worker.h).
#include "qxc/export/export_worker.h"

namespace UlvoQXC {

ExportWorker::ExportWorker(ExportDaemons* daemons, std::string host, std::function<void()> wake)
    : daemons_(daemons), host_(std::move(host)), wake_(std::move(wake)) {
  // Started in the body, once the flags that Run reads are initialised.
  thread_ = std::thread([this] { Run(); });
}

ExportWorker::~ExportWorker() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

// One slot, not a queue: a later call replaces both want_ and end_ of a request not yet begun, so
// a plain want cancels an end that has not started.
void ExportWorker::Post(const HostWant& want, bool end) {
  {
    std::lock_guard<std::mutex> l(mu_);
    want_ = want;
    end_ = end;
    pending_ = true;
  }
  cv_.notify_all();
}

bool ExportWorker::Result(HostServed* served, bool* exact) const {
  std::lock_guard<std::mutex> l(mu_);
  *served = served_;
  if (exact) *exact = exact_;
  return have_;
}

bool ExportWorker::Idle() const {
  std::lock_guard<std::mutex> l(mu_);
  return !pending_ && !busy_;
}

void ExportWorker::Forget() {
  std::lock_guard<std::mutex> l(mu_);
  have_ = false;
  served_ = HostServed();
}

void ExportWorker::Run() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [this] { return stop_ || pending_; });
    // Tested before pending_, so a request still waiting at destruction is dropped.
    if (stop_) return;
    const HostWant want = want_;
    const bool end = end_;
    // Cleared before the work starts, so a Post during Serve sets it again and gets another round.
    pending_ = false;
    busy_ = true;
    l.unlock();
    HostServed served;
    bool exact = true;
    if (end)
      daemons_->End(host_);
    else
      exact = daemons_->Serve(host_, want, &served);
    l.lock();
    busy_ = false;
    served_ = served;
    exact_ = exact;
    have_ = true;
    // wake_ runs unlocked: a callback that calls Result or Post would otherwise deadlock on mu_.
    l.unlock();
    if (wake_) wake_();
    l.lock();
  }
}

}  // namespace UlvoQXC
