// The mail queue of the console: producers queue a Message, waiting a bounded time for room; one
// delivery worker sends them one after another, each over its own SMTP session (a mail to many
// recipients as several messages), and signals each message's confirmChan.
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

// A mail to more recipients goes out as several messages of at most this many, each with the
// To header and the envelope of its own recipients.
inline constexpr size_t kRecipientsPerMessage = 100;
// Log lines name this many recipients of a mail, then count the others.
inline constexpr size_t kLoggedRecipients = 3;

// The recipients as log lines show them: "[a@x b@x c@x and 9,997 more]". Each name is cut at 254
// bytes (the longest valid address), so the text stays short whatever the list holds.
std::string RecipientsText(const std::vector<std::string>& to);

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
  Outbox(size_t capacity, ConfigSource config, SmtpOptions options, QueueOptions queue = {});
  // Stops the worker after its current delivery; queued messages are dropped unsent. Waits for
  // the waiters of kDetach.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Queues `msg`, waiting at most QueueOptions::room_wait while the queue is full, then confirms
  // as `confirm` says. When no room came, the mail is dropped, counted and logged ("Fail to queue
  // emails [...]: <info> - <error>"), and the error is "mail queue full for <n> ms: mail
  // dropped"; "mail queue closed" during shutdown. REQUIRES: msg.confirmChan is set.
  // Thread-safe.
  Status Send(Message msg, Confirm confirm);
  // The number of messages waiting in the queue (not the one being delivered). Thread-safe.
  size_t Waiting() const { return queue_.Size(); }

 private:
  void run();
  // Sends `msg` in messages of at most kRecipientsPerMessage recipients; stops between them once
  // the Outbox is stopping.
  void deliver(const Message& msg) const;
  void deliverOne(const Mail& mail, const std::string& info) const;

  const ConfigSource config_;
  const SmtpOptions options_;
  const QueueOptions queue_options_;
  sync::Chan<Message> queue_;
  const std::shared_ptr<sync::WaitGroup> waiters_ = std::make_shared<sync::WaitGroup>();
  std::atomic<bool> stopping_{false};
  std::thread worker_;
};

// Makes `m` the active settings (MailConfig); absent clears them. The first call with settings
// creates the queue with capacity m.QueueLength and starts the worker; later calls only replace
// the settings. `options` apply to the worker's sessions and `queue` to the queue; both are read
// only on that first creation. Thread-safe.
void InitMailer(std::optional<Mailer> m, SmtpOptions options = SmtpOptions(),
                QueueOptions queue = QueueOptions());

// Builds a message with NewMessage and queues it with Send; Send's error when it was dropped.
// Error "update mail config must restart service" when the mailer has not been started.
// Thread-safe.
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

// Queues `msg` on the started mailer (Outbox::Send, its errors); with HookMode it then waits
// until the delivery attempt has ended. Without a started mailer the message is dropped and
// logged, with the error "update mail config must restart service". Thread-safe.
Status Send(Message msg);

// What every Outbox of the process did so far: messages the server accepted and messages that
// failed (a mail to many recipients counts once per message it was sent as; one dropped unsent
// at shutdown is neither), and mails dropped because the queue stayed full. Thread-safe.
struct DeliveryCounts {
  uint64_t sent = 0;
  uint64_t failed = 0;
  uint64_t dropped = 0;
};
DeliveryCounts Deliveries();

}  // namespace halyard::mailer
