// The mail queue of the console: producers queue a Message, one delivery worker sends them one
// after another, each over its own SMTP session, and signals each message's confirmChan.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/mailer/address.h"
#include "libs/mailer/mail.h"
#include "libs/mailer/settings.h"
#include "libs/mailer/smtp.h"
#include "libs/status.h"
#include "libs/sync/chan.h"
#include "libs/sync/wait_group.h"

namespace halyard::mailer {

struct Message {
  mailer::Mail Message;  // the mail being built
  std::string Info;      // shown in the delivery log lines; empty for messages built here
  // Hand-off signal of the worker once the delivery attempt has ended (closed when the message
  // is dropped unsent at shutdown).
  std::shared_ptr<sync::Chan<bool>> confirmChan;
};

// How Outbox::Send treats the end of a delivery attempt.
enum class Confirm {
  kDetach,  // a short-lived waiter takes the worker's signal; Send returns once queued
  kWait,    // Send itself waits for the signal
};

// The queue and its one delivery worker.
class Outbox {
 public:
  // Reads the settings once per delivery (null: the delivery fails).
  using ConfigSource = std::function<std::shared_ptr<const Mailer>()>;

  // Starts the worker on a queue of `capacity` (0: each producer waits for the worker).
  Outbox(size_t capacity, ConfigSource config, SmtpOptions options);
  // Stops the worker after its current delivery; queued messages are dropped unsent. Waits for
  // the waiters of kDetach.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Queues `msg`, waiting while the queue is full, then confirms as `confirm` says. REQUIRES:
  // msg.confirmChan is set. Thread-safe.
  void Send(Message msg, Confirm confirm);
  // The number of messages waiting in the queue (not the one being delivered). Thread-safe.
  size_t Waiting() const { return queue_.Size(); }

 private:
  void run();
  void deliver(const Message& msg) const;

  const ConfigSource config_;
  const SmtpOptions options_;
  sync::Chan<Message> queue_;
  const std::shared_ptr<sync::WaitGroup> waiters_ = std::make_shared<sync::WaitGroup>();
  std::atomic<bool> stopping_{false};
  std::thread worker_;
};

// Makes `m` the active settings (MailConfig); absent clears them. The first call with settings
// creates the queue with capacity m.QueueLength and starts the worker; later calls only replace
// the settings. `options` apply to the worker's sessions and are read only on that first
// creation. Thread-safe.
void InitMailer(std::optional<Mailer> m, SmtpOptions options = SmtpOptions());

// Builds a message with NewMessage and queues it with Send. Error "update mail config must
// restart service" when the mailer has not been started. Thread-safe.
Status SendMail(const std::vector<std::string>& to, std::string_view subject,
                std::string_view content);

// NewMessageFrom with the From of the active settings.
Message NewMessage(const std::vector<std::string>& to, std::string_view subject,
                   std::string_view htmlBody);

// Logs the queue length and the body, and builds a message: From `from`, one To header with all
// of `to`, Subject, Date (now) and an HTML body; empty Info and a new confirmChan. Addresses are
// checked only at delivery. Thread-safe.
Message NewMessageFrom(const std::vector<std::string>& to, std::string_view from,
                       std::string_view subject, std::string_view htmlBody);

// Queues `msg` on the started mailer, waiting while the queue is full; with HookMode it then
// waits until the delivery attempt has ended. Without a started mailer the message is dropped
// and logged. Thread-safe.
void Send(Message msg);

// The delivery attempts of every Outbox of the process so far: mails the server accepted, and
// mails that failed (a message dropped unsent at shutdown is neither). Thread-safe.
struct DeliveryCounts {
  uint64_t sent = 0;
  uint64_t failed = 0;
};
DeliveryCounts Deliveries();

}  // namespace halyard::mailer
