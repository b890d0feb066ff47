// Python classes of the queue component: the message and statistics
// records, the configuration with its retry and dead-letter settings and
// backend kind, the manager (no constructor) and the module.
#include "py/toolkit.hpp"
#include "queue/config.hpp"
#include "queue/queue.hpp"
#include "queue/message.hpp"
#include "queue/queue_py.hpp"

namespace talq::py {

// Registers the backend enum under the names in kQueueBackendTypeNames and adds a static
// from_string.
nb::handle queue_backend_type_type() {
  nb::handle type = define_unit_enum<TALQQueueBackendType>(
      "TALQQueueBackendType", kQueueBackendTypeNames,
      "Enum representing supported queue backend types.\n\n"
      "This enum defines the different queue backends that can be used with the TALQ queue system.");
  // Unrecognized text yields Memory rather than an error, so a misspelled name selects the
  // in-memory backend.
  def_unit_enum_static(
      type, "from_string", [](nb::handle s) { return queue_backend_type_from_string(checked_str_view(s, "s")); },
      "The backend named by the text after full lower-casing; Memory for any other text.", "s");
  return type;
}

nb::handle queue_message_type() {
  return define_once<TALQQueueMessage>([](nb::handle scope) {
    using M = TALQQueueMessage;
    // nb::is_final keeps Python code from subclassing the type; the other classes here are marked
    // the same way.
    nb::class_<M> cls(scope, "TALQQueueMessage", nb::is_final(),
                      "TALQQueueMessage(payload)\n--\n\n"
                      "Message structure for queue operations.\n\n"
                      "This represents a message that is sent to and received from queues. It contains a "
                      "unique ID, the payload, headers, a timestamp and retry information.");
    // The payload must be bytes; the message is built in place from create, so each Python message
    // gets a fresh UUID and the current time from the standard Env.
    def_init(
        cls, "TALQQueueMessage",
        [](M* self, nb::handle payload) { new (self) M(M::create(checked_bytes(payload, "payload"))); }, "payload");
    // The UTF-8 bytes of the text become the payload, so get_payload_string returns the same text.
    def_static_method(
        cls, "py_new_with_string", [](nb::handle payload) { return M::create(checked_str_view(payload, "payload")); },
        "A message whose payload is the UTF-8 text.", "payload");
    def_method(
        cls, "get_id", [](const M& self) { return self.id; }, "The message's unique ID.");
    // Each maximal invalid sequence becomes one U+FFFD; for example, the payload b'\xff\x41' reads
    // as U+FFFD followed by 'A'.
    def_method(
        cls, "get_payload_string", [](const M& self) { return self.payload_string(); },
        "The payload decoded as UTF-8; invalid bytes become U+FFFD.");
  });
}

nb::handle queue_stats_type() {
  return define_once<TALQQueueStats>([](nb::handle scope) {
    nb::class_<TALQQueueStats> cls(scope, "TALQQueueStats", nb::is_final(),
                                   "TALQQueueStats(queue_name)\n--\n\n"
                                   "Statistics for queue monitoring.\n\n"
                                   "This struct contains comprehensive statistics about a queue's performance "
                                   "and usage.");
    def_init(
        cls, "TALQQueueStats",
        [](TALQQueueStats* self, nb::handle queue_name) {
          // The designated initializer sets only the name; every counter starts at zero.
          new (self) TALQQueueStats{.queue_name = checked_str(queue_name, "queue_name")};
        },
        "queue_name");
  });
}

nb::handle retry_policy_type() {
  return define_once<TALQRetryPolicy>([](nb::handle scope) {
    using R = TALQRetryPolicy;
    nb::class_<R> cls(scope, "TALQRetryPolicy", nb::is_final(),
                      "TALQRetryPolicy()\n--\n\n"
                      "Configuration for message retry behavior.\n\n"
                      "This defines the retry policy for failed messages: the maximum number of retry "
                      "attempts, the initial delay, the maximum delay and the backoff multiplier.");
    // The no-argument constructor keeps the struct's own member defaults.
    def_init(cls, "TALQRetryPolicy");
    def_static_method(
        cls, "py_new_with_values",
        [](nb::handle max_retries, nb::handle initial_delay_ms, nb::handle max_delay_ms,
           nb::handle backoff_multiplier) {
          // Positional aggregate initialization: the arguments must follow the declaration order
          // of TALQRetryPolicy's fields. The two delays share a type, so reordering them in the
          // struct would still compile and assign each value to the other field. Nothing here
          // checks the delays against each other.
          return R{checked_int<std::uint32_t>(max_retries, "max_retries"),
                   checked_int<std::uint64_t>(initial_delay_ms, "initial_delay_ms"),
                   checked_int<std::uint64_t>(max_delay_ms, "max_delay_ms"),
                   checked_double(backoff_multiplier, "backoff_multiplier")};
        },
        "A policy with these values, taken as they are.", "max_retries", "initial_delay_ms", "max_delay_ms",
        "backoff_multiplier");
    def_field(cls, "max_retries", &R::max_retries, "Maximum number of retry attempts for a failed message");
    def_field(cls, "initial_delay_ms", &R::initial_delay_ms, "Initial delay in milliseconds before the first retry");
    def_field(cls, "max_delay_ms", &R::max_delay_ms, "Maximum delay in milliseconds between retries");
    def_field(cls, "backoff_multiplier", &R::backoff_multiplier,
              "Multiplier for exponential backoff (e.g., 2.0 for doubling delay each retry)");
  });
}

nb::handle dead_letter_config_type() {
  return define_once<TALQDeadLetterConfig>([](nb::handle scope) {
    using D = TALQDeadLetterConfig;
    nb::class_<D> cls(scope, "TALQDeadLetterConfig", nb::is_final(),
                      "TALQDeadLetterConfig()\n--\n\n"
                      "Configuration for dead letter queue functionality.\n\n"
                      "Dead letter queues store messages that failed to process after the maximum number of "
                      "retry attempts.");
    def_init(cls, "TALQDeadLetterConfig");
    def_static_method(
        cls, "py_new_enabled",
        [](nb::handle dead_letter_queue_name, nb::handle ttl_hours) {
          // max_retry_count is not an argument; it keeps the value that enabled_with gives it.
          return D::enabled_with(checked_str(dead_letter_queue_name, "dead_letter_queue_name"),
                                 checked_int<std::uint32_t>(ttl_hours, "ttl_hours"));
        },
        "Enabled settings with this queue name and time-to-live.", "dead_letter_queue_name", "ttl_hours");
    def_field(cls, "enabled", &D::enabled, "Whether dead letter queue functionality is enabled");
    def_field(cls, "max_retry_count", &D::max_retry_count,
              "Maximum number of retry attempts before a message is sent to the dead letter queue");
    def_field(cls, "dead_letter_queue_name", &D::dead_letter_queue_name, "Name of the dead letter queue");
    def_field(cls, "ttl_hours", &D::ttl_hours, "Time-to-live for messages in the dead letter queue in hours");
  });
}

nb::handle queue_config_type() {
  return define_once<TALQQueueConfig>([](nb::handle scope) {
    using C = TALQQueueConfig;
    nb::class_<C> cls(scope, "TALQQueueConfig", nb::is_final(),
                      "TALQQueueConfig()\n--\n\n"
                      "Main queue configuration structure.\n\n"
                      "This contains all configuration options for the queue system: backend selection, "
                      "connection settings, timeouts, retry policies and dead letter queue configuration.");
    // Python's no-argument constructor uses with_memory_backend, while the module below starts
    // from defaults().
    def_init(cls, "TALQQueueConfig", [](C* self) { new (self) C(C::with_memory_backend()); });
    def_static_method(
        cls, "py_new_with_memory_backend", [] { return C::with_memory_backend(); },
        "The default settings with the memory backend.");
    // No RabbitMQ factory is bound; that backend is chosen by assigning backend_type and
    // connection_string.
    def_static_method(
        cls, "py_new_with_redis_backend",
        [](nb::handle connection_string) {
          return C::with_redis_backend(checked_str(connection_string, "connection_string"));
        },
        "The default settings with the Redis backend at this connection string.", "connection_string");
    def_field(cls, "enabled", &C::enabled, "Whether the queue system is enabled");
    // A manager copies its configuration at construction, so assigning this afterwards does not
    // affect a manager that already exists.
    def_field(cls, "backend_type", &C::backend_type, "The type of queue backend to use");
    def_field(cls, "connection_string", &C::connection_string, "Connection string for the queue backend");
    // The manager's pool keeps kPoolMaxIdle idle connections whatever this value is.
    def_field(cls, "max_connections", &C::max_connections, "Maximum number of connections to the queue backend");
    def_field(cls, "message_max_size", &C::message_max_size, "Maximum size of messages in bytes");
    def_field(cls, "consumer_timeout_ms", &C::consumer_timeout_ms, "Timeout for consumer operations in milliseconds");
    def_field(cls, "producer_timeout_ms", &C::producer_timeout_ms, "Timeout for producer operations in milliseconds");
  });
}

nb::handle queue_manager_type() {
  return define_once<TALQQueueManager>([](nb::handle scope) {
    using Q = TALQQueueManager;
    // No constructor: Python cannot make one, and the module hands out none.
    nb::class_<Q> cls(scope, "TALQQueueManager", nb::is_final(),
                      "Central queue management component.\n\n"
                      "The queue manager creates, retrieves, lists and deletes queues across the different "
                      "backend implementations.");
    def_method(
        cls, "create_queue",
        [](Q& self, nb::handle name) {
          const std::string text = checked_str(name, "name");
          // The name is copied into an owned string while the GIL is held, because the lambda
          // given to without_gil runs with the GIL released and must not read the Python object.
          // Releasing it lets other Python threads run while the backend connects; the manager's
          // own lock guards the map.
          return unwrap(without_gil([&] { return self.create_queue_impl(text); }));
        },
        "Creates the queue, or finds the one of that name; returns the name.", "name");
    def_method(
        cls, "get_queue",
        [](const Q& self, nb::handle name) -> nb::object {
          // Runs with the GIL held; the check takes only the manager's read lock and never reaches
          // a backend. An empty tuple is falsy, so callers must test the result against None
          // rather than by truth value.
          if (self.get_queue_impl(checked_str_view(name, "name"))) return nb::tuple();
          return nb::none();
        },
        "An empty tuple when the queue exists, None otherwise.", "name");
    // Also runs with the GIL held; the names arrive in the map's unspecified iteration order.
    def_method(
        cls, "list_queues", [](const Q& self) { return self.list_queues_impl(); }, "The names of the queues.");
    def_method(
        cls, "delete_queue",
        [](Q& self, nb::handle name) {
          const std::string text = checked_str(name, "name");
          // The result carries no value, so the Python method returns None on success, also for an
          // unknown name.
          unwrap(without_gil([&] { return self.delete_queue_impl(text); }));
        },
        "Deletes the queue of that name; an unknown name is no error.", "name");
  });
}

nb::handle queue_module_type() {
  return define_once<TALQQueueModule>([](nb::handle scope) {
    nb::class_<TALQQueueModule> cls(scope, "TALQQueueModule", nb::is_final(),
                                    "TALQQueueModule()\n--\n\n"
                                    "The main entry point of the queue system, for the framework's module "
                                    "lifecycle.");
    def_init(cls, "TALQQueueModule", [](TALQQueueModule* self) {
      // The manager is built from TALQQueueConfig::defaults(). A failure would be raised with this
      // prefix, but creating the module opens no connection.
      new (self) TALQQueueModule(
          unwrap(TALQQueueModule::create(TALQQueueConfig::defaults()), "Failed to create queue module: "));
    });
  });
}

}  // namespace talq::py
