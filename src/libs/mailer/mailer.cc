/*
 * Runs the process-wide mail queue. InitMailer stores the settings under one mutex, and on the
 * first call that has settings it creates an Outbox. The Outbox's worker thread drains a bounded
 * channel. Producers build a Message with NewMessage or NewMessageFrom and pass it to Send, which
 * queues it and then either waits for the worker's confirmation or leaves a detached thread to
 * take it. The worker reads the settings through currentConfig at each delivery and splits large
 * recipient lists into parts. It renders and sends each part with a fresh Sender and counts the
 * outcome in three process-wide atomic counters.
 */
#include "libs/mailer/mailer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <system_error>

#include "libs/log.h"
#include "libs/sync/clock.h"
#include "libs/sync/context.h"
#include "libs/thread_annotations.h"

namespace halyard::mailer {
namespace {

// RecipientsText shows an address whole up to this length; a longer one is cut here and marked
// with "...".
constexpr size_t kMaxAddressBytes = 254;

// 9997 as "9,997".
std::string groupThousands(size_t n) {
  std::string digits = std::to_string(n);
  // Inserts a comma every three digits from the right: for 9997 the loop runs once with i = 4 and
  // inserts at 1, giving "9,997". Three digits or fewer come back unchanged.
  for (size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}

// The settings and the queue are read and written only under mu, so InitMailer can replace the
// settings while the worker reads them.
struct Module {
  Mutex mu;
  std::shared_ptr<const Mailer> MailConfig GUARDED_BY(mu);
  Outbox* mailQueue GUARDED_BY(mu) = nullptr;  // created once, lives as long as the process
};

// Counters behind Deliveries, shared by every Outbox. Relaxed ordering is enough because each
// counter stands alone and orders no other data.
std::atomic<uint64_t> g_sent{0};     // atomic additions only
std::atomic<uint64_t> g_failed{0};   // atomic additions only
std::atomic<uint64_t> g_dropped{0};  // atomic additions only

Module& module() {
  // Allocated once and never freed, so the mutex and the queue stay usable for the rest of the
  // process whatever the order of static destruction.
  static Module* const instance = new Module();
  return *instance;
}

// Returns a copy of the shared pointer, so a caller keeps its settings alive even if InitMailer
// replaces them meanwhile.
std::shared_ptr<const Mailer> currentConfig() {
  Module& m = module();
  MutexLock lock(m.mu);
  return m.MailConfig;
}

Outbox* currentQueue() {
  Module& m = module();
  MutexLock lock(m.mu);
  return m.mailQueue;
}

}  // namespace

std::string RecipientsText(const std::vector<std::string>& to) {
  std::string out = "[";
  // With 10,000 recipients and kLoggedRecipients = 3, three are named and the tail reads " and
  // 9,997 more".
  const size_t shown = std::min(to.size(), kLoggedRecipients);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ' ';
    out += std::string_view(to[i]).substr(0, kMaxAddressBytes);
    if (to[i].size() > kMaxAddressBytes) out += "...";
  }
  if (to.size() > shown) out += fmt::format(" and {} more", groupThousands(to.size() - shown));
  return out + "]";
}

Outbox::Outbox(size_t capacity, ConfigSource config, SmtpOptions options, QueueOptions queue)
    : config_(std::move(config)),
      options_(std::move(options)),
      queue_options_(queue),
      queue_(capacity) {
  // Started in the body, after every member is built, so run() never sees a half-made Outbox.
  worker_ = std::thread([this] { run(); });
}

Outbox::~Outbox() {
  // Order matters. Setting stopping_ first makes run() close the confirmChan of each message still
  // queued instead of delivering it. Close ends the Recv loop once the queue drains. join waits
  // out the current delivery, and Wait blocks until every kDetach waiter has returned from Recv.
  stopping_.store(true);
  queue_.Close();
  worker_.join();
  waiters_->Wait();
}

Status Outbox::Send(Message msg, Confirm confirm) {
  // Copied before msg is moved into the queue, so the signal can still be awaited or closed
  // afterwards.
  std::shared_ptr<sync::Chan<bool>> confirm_chan = msg.confirmChan;
  // Taken now: `msg` is moved into the queue once there is room.
  const std::string recipients = RecipientsText(msg.Message.GetHeader("To"));
  const std::string info = msg.Info;
  // Fast path: if there is room, the message is queued at once. Otherwise the producer blocks up
  // to room_wait on a context with a real-clock timeout.
  if (!queue_.TrySend(std::move(msg))) {
    const sync::Context ctx =
        sync::WithTimeout(sync::Context(), sync::RealClock(), queue_options_.room_wait);
    if (!queue_.Send(std::move(msg), ctx)) {
      // The worker never got this message, so the signal is closed here.
      confirm_chan->Close();
      // A closed queue means shutdown: that case is neither counted as a drop nor logged.
      if (queue_.Closed()) return Status::Error("mail queue closed");
      g_dropped.fetch_add(1, std::memory_order_relaxed);
      Status dropped = Status::Error(
          fmt::format("mail queue full for {} ms: mail dropped", queue_options_.room_wait.count()));
      LOGF("Fail to queue emails {}: {} - {}", recipients, info, dropped.message());
      return dropped;
    }
  }
  // kWait blocks until run() sends true after the delivery. NewMessageFrom makes the channel with
  // capacity 0, so the worker cannot take the next message until this Recv happens.
  if (confirm == Confirm::kWait) {
    confirm_chan->Recv();
    return Status::OK();
  }
  // Counted before the thread starts, so the destructor's Wait cannot miss it. The thread holds
  // its own copy of waiters_.
  waiters_->Add(1);
  try {
    std::thread([confirm_chan, waiters = waiters_] {
      confirm_chan->Recv();
      waiters->Done();
    }).detach();
  } catch (const std::system_error& e) {
    // Without a thread for the signal, the producer takes it itself rather than stall the worker.
    waiters_->Done();
    LOGF("mailer: no waiter thread ({}), waiting for the delivery", e.what());
    confirm_chan->Recv();
  }
  return Status::OK();
}

void Outbox::run() {
  // The loop ends when Recv yields nothing, once the queue is closed and drained.
  while (std::optional<Message> msg = queue_.Recv()) {
    // Once the destructor has begun, the remaining messages are closed unsent and not counted.
    if (stopping_.load()) {
      msg->confirmChan->Close();
      continue;
    }
    deliver(*msg);
    // A hand-off: the next message waits until this signal has been taken.
    msg->confirmChan->Send(true);
  }
}

void Outbox::deliver(const Message& msg) const {
  const std::vector<std::string>& to = msg.Message.GetHeader("To");
  // Mails with up to 100 recipients go out as they are, without a copy.
  if (to.size() <= kRecipientsPerMessage) {
    deliverOne(msg.Message, msg.Info);
    return;
  }
  // Example: 250 recipients give the slices [0,100), [100,200) and [200,250). Each is a copy of
  // the mail with only its slice in To.
  for (size_t first = 0; first < to.size() && !stopping_.load(); first += kRecipientsPerMessage) {
    const size_t last = std::min(to.size(), first + kRecipientsPerMessage);
    Mail part = msg.Message;
    part.SetHeader("To", std::vector<std::string>(to.begin() + static_cast<ptrdiff_t>(first),
                                                  to.begin() + static_cast<ptrdiff_t>(last)));
    deliverOne(part, msg.Info);
  }
}

void Outbox::deliverOne(const Mail& mail, const std::string& info) const {
  const std::string recipients = RecipientsText(mail.GetHeader("To"));
  LOGF("New e-mail sending request {}: {}\n", recipients, info);
  Status status;
  try {
    // The settings are fetched at every delivery, so a replacement by InitMailer applies from the
    // next part on. A null result means the settings were cleared.
    const std::shared_ptr<const Mailer> config = config_();
    if (!config) {
      status = Status::Error("update mail config must restart service");
    } else {
      const Sender sender(*config, options_);
      status = SendWith([&sender](const std::string& from, const std::vector<std::string>& to,
                                  std::string_view data) { return sender.Send(from, to, data); },
                        mail);
    }
  } catch (const std::exception& e) {
    // Any exception from the settings source or the session becomes a failure, so the worker
    // thread keeps running.
    status = Status::Error(std::string("unexpected failure: ") + e.what());
  }
  // Each part counts once: a mail sent as 100 parts adds 100 to sent or failed.
  if (!status.ok()) {
    g_failed.fetch_add(1, std::memory_order_relaxed);
    LOGF("Fail to send emails {}: {} - {}\n", recipients, info, status.message());
  } else {
    g_sent.fetch_add(1, std::memory_order_relaxed);
    LOGF("E-mails sent {}: {}\n", recipients, info);
  }
}

void InitMailer(std::optional<Mailer> m, SmtpOptions options, QueueOptions queue) {
  Module& mod = module();
  MutexLock lock(mod.mu);
  mod.MailConfig = m ? std::make_shared<const Mailer>(std::move(*m)) : nullptr;
  if (mod.MailConfig && mod.mailQueue == nullptr) {
    // A negative QueueLength is clamped to 0, which makes each producer wait for the worker.
    const size_t capacity = static_cast<size_t>(std::max(0, mod.MailConfig->QueueLength));
    // The Outbox gets currentConfig instead of the settings themselves; this is how later
    // InitMailer calls reach the worker. The Outbox is never deleted.
    mod.mailQueue = new Outbox(capacity, currentConfig, std::move(options), queue);
  }
}

Status SendMail(const std::vector<std::string>& to, std::string_view subject,
                std::string_view content) {
  // Both are checked: after InitMailer(std::nullopt) the queue still exists, but the settings are
  // gone.
  if (!currentConfig() || currentQueue() == nullptr) {
    return Status::Error("update mail config must restart service");
  }
  return Send(NewMessage(to, subject, content));
}

Message NewMessage(const std::vector<std::string>& to, std::string_view subject,
                   std::string_view htmlBody) {
  const std::shared_ptr<const Mailer> config = currentConfig();
  // Without settings, From is empty.
  return NewMessageFrom(to, config ? config->From : "", subject, htmlBody);
}

Message NewMessageFrom(const std::vector<std::string>& to, std::string_view from,
                       std::string_view subject, std::string_view htmlBody) {
  const Outbox* queue = currentQueue();
  // Waiting() counts only queued messages; it is 0 when there is no queue yet.
  LOGF("QueueLength ({}) NewMessage (htmlBody) \n{}\n", queue ? queue->Waiting() : 0, htmlBody);
  // Capacity 0 turns the confirmation into a rendezvous between the worker and whoever waits.
  Message msg{{}, "", std::make_shared<sync::Chan<bool>>(0)};
  msg.Message.SetHeader("From", {std::string(from)});
  msg.Message.SetHeader("To", to);
  msg.Message.SetHeader("Subject", {std::string(subject)});
  msg.Message.SetDateHeader("Date", std::chrono::system_clock::now());
  msg.Message.SetBody("text/html", std::string(htmlBody));
  return msg;
}

DeliveryCounts Deliveries() {
  return DeliveryCounts{.sent = g_sent.load(std::memory_order_relaxed),
                        .failed = g_failed.load(std::memory_order_relaxed),
                        .dropped = g_dropped.load(std::memory_order_relaxed)};
}

Status Send(Message msg) {
  const std::shared_ptr<const Mailer> config = currentConfig();
  Outbox* queue = currentQueue();
  if (queue == nullptr) {
    Status s = Status::Error("update mail config must restart service");
    LOGF("Fail to send emails {}: {} - {}\n", RecipientsText(msg.Message.GetHeader("To")), msg.Info,
         s.message());
    return s;
  }
  // HookMode selects kWait. A null config, from cleared settings, falls back to kDetach.
  return queue->Send(std::move(msg),
                     config && config->HookMode ? Confirm::kWait : Confirm::kDetach);
}

}  // namespace halyard::mailer
