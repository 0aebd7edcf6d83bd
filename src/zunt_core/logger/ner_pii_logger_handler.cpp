// zunt_core.logger.ner_pii_logger_handler: a logging handler that has an
// outside named-entity-recognition service mask each record's message, for
// the handlers that receive the record after it.
//
// One POST per record, through `requests` as the module binds it at the time
// of the call (ner_exchange.shared.hpp: the request, which client functions
// are trusted with the hardened call, the reading of the untrusted answer).
// The exchange runs on a thread of the handler's lane and the log call waits
// for it until one 3-second deadline (runtime/deadline_call.hpp); whatever
// goes wrong, the message goes on unmasked, and nothing reports it.
//
// Whether a record asks the service at all is the service's health
// (native/zunt/service_health.hpp): an exchange given up at its deadline
// makes the next record ask again with its own deadline; only a second one
// lets records go on unmasked at once, until a deadline's time has passed or
// the service answers. So a service that answers in time always masks, and
// one that never answers costs a log call at most two deadlines (its wait
// for the handler's lock included), a backlog of records too.
//
// The threads of the lane bear one name, which the records they make (the
// HTTP client's debug lines) carry as their threadName: such a record never
// makes a request, however and whenever it reaches an NER handler, and the
// handler's lock lets those threads pass (ner_lock.shared.hpp).
#include "runtime/builder.hpp"
#include "runtime/deadline_call.hpp"
#include "runtime/errors.hpp"
#include "runtime/host.hpp"
#include "runtime/names.hpp"
#include "zunt_core/logger/emit.shared.hpp"
#include "zunt_core/logger/ner_exchange.shared.hpp"
#include "zunt_core/logger/ner_lock.shared.hpp"
#include "zunt_core/logger/ner_service.shared.hpp"
#include "zunt_core/modules.hpp"

#include <chrono>
#include <memory>

namespace zunt {

using namespace rt;
using logger::ner::Exchange;

namespace {

// One log call's exchange with the service: the request and the last byte
// of the answer.
constexpr std::chrono::milliseconds exchange_deadline{3000};

// What the handler's functions read at each call.
enum class HandlerName {
    exchange_names, requests, thread_name_attr, enabled, api_url, get_message, process, msg, args, lock,
    count
};
using HandlerNames = Table<HandlerName>;

// The handler's lock wrapped (see ner_lock.shared.hpp); one made anew since
// (createLock called again) is wrapped anew. A handler without a lock keeps
// none.
void wrap_lock_of(nb::handle handler, nb::handle lock_name) {
    nb::object lock = attr_or_missing(handler, lock_name);
    if (!lock.is_valid() || logger::ner::is_wrapped_lock(lock) || !truthy(lock)) return;
    set_attr(handler, lock_name, logger::ner::wrap_lock(lock));
}

// Whether the record was made by an exchange (the HTTP client's debug
// lines), told by the name of its thread, which the logging framework
// records with it and which stays with it through queues and buffers,
// whatever thread hands it on and whenever; or comes from an exchange's
// thread now (a record made while logThreads is off).
bool made_by_exchange(nb::handle record, const HandlerNames& names) {
    nb::handle exchange_thread = logger::ner::exchange_thread_name();
    nb::object thread_name = attr_or_missing(record, names[HandlerName::thread_name_attr]);
    if (thread_name.is_valid() && PyUnicode_Check(thread_name.ptr()) &&
        PyUnicode_Compare(thread_name.ptr(), exchange_thread.ptr()) == 0) {
        return true;
    }
    return on_lane_thread(exchange_thread);
}

// The exchange for one message, when the service's health lets it ask:
// the text to log, or unset. An error of the wait for it is thrown as a
// WaitError.
nb::object ask_service(const Call& c, nb::handle self, nb::handle message) {
    const auto started = Clock::now();
    const auto deadline = started + exchange_deadline;
    HandlerNames names(c.closure());
    wrap_lock_of(self, names[HandlerName::lock]);
    nb::object service = logger::ner::service_of(self, exchange_deadline);
    service::Health& health = logger::ner::health_of(service);
    if (!health.asks(started)) return {};
    auto x = std::make_shared<Exchange>(names[HandlerName::exchange_names], c.global(names[HandlerName::requests]),
                                        self, message, service, deadline);
    const Waited waited = run_within(logger::ner::lane_of(service), x, deadline);
    health.exchange_ended(waited == Waited::in_time, waited != Waited::given_up && x->text.is_valid(), Clock::now());
    if (waited != Waited::given_up && x->interrupt.is_valid()) {
        PyErr_SetRaisedException(x->interrupt.inc_ref().ptr());
        throw_current();
    }
    return waited == Waited::in_time ? x->text : nb::object();
}

// NerLoggerHandler.__init__(self, api_url, api_field, pii_ner_process_enabled=False)
nb::object NerLoggerHandler_init(Call& c) {
    nb::handle self = c[0];
    super_of(c.closure(), self).attr("__init__")();
    wrap_lock_of(self, nb::str("lock"));
    self.attr("api_url") = c[1];
    self.attr("api_field") = c[2];
    self.attr("pii_ner_process_enabled") = c[3];
    return nb::none();
}

// NerLoggerHandler.process_message_using_ner(self, message)
// (closure: the handler names)
//
// Any failure of the exchange leaves the message as it is, and so does a
// deadline passed before an answer was read. An error of the log call's
// wait (a signal handler's, raised while it waits, as it would be from
// within requests.post) passes unchanged, and so do errors the exchange met
// that are no Exception.
nb::object NerLoggerHandler_process_message_using_ner(Call& c) {
    nb::handle message = c[1];
    try {
        nb::object text = ask_service(c, c[0], message);
        if (text.is_valid()) return text;
    } catch (WaitError&) {
        throw;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return nb::borrow(message);
}

// NerLoggerHandler.emit(self, record)
// (closure: the handler names)
nb::object NerLoggerHandler_emit(Call& c) {
    nb::handle self = c[0];
    nb::handle record = c[1];
    logger::emit_guarded(self, record, [&] {
        using H = HandlerName;
        HandlerNames names(c.closure());
        if (!truthy(get_attr(self, names[H::enabled]))) return;
        if (!truthy(get_attr(self, names[H::api_url]))) return;
        if (made_by_exchange(record, names)) return;
        nb::object message = call_method(record, names[H::get_message]);
        nb::object masked = call_method(self, names[H::process], message);
        set_attr(record, names[H::msg], masked);
        set_attr(record, names[H::args], nb::tuple());
    });
    return nb::none();
}

// init_ner_pii_logging_handler(logger_name, api_url, api_field, pii_ner_process_enabled=False)
nb::object init_ner_pii_logging_handler(Call& c) {
    nb::object handler = c.global("NerLoggerHandler")(c[1], c[2], c[3]);
    nb::object logger = c.global("logging").attr("getLogger")(c[0]);
    logger.attr("addHandler")(handler);
    return nb::none();
}

}  // namespace

void build_zunt_core_logger_ner_pii_logger_handler(ModuleScope& m) {
    m.doc("Logging handler that has an outside named-entity-recognition service mask personal data in log "
          "messages.");
    nb::object logging = m.import_bind("logging");
    nb::object requests = m.import_bind("requests");
    logger::ner::init_lock_type();
    logger::ner::init_service_type();

    nb::object str = builtin("str");
    nb::object bool_ = builtin("bool");
    nb::object none = nb::none();

    using H = HandlerName;
    nb::object names = HandlerNames::make({
        {H::exchange_names, logger::ner::make_exchange_names(requests)},
        {H::requests, "requests"},
        {H::thread_name_attr, "threadName"},
        {H::enabled, "pii_ner_process_enabled"},
        {H::api_url, "api_url"},
        {H::get_message, "getMessage"},
        {H::process, "process_message_using_ner"},
        {H::msg, "msg"},
        {H::args, "args"},
        {H::lock, "lock"},
    });

    ClassBuilder cls(m, "NerLoggerHandler", nb::make_tuple(logging.attr("Handler")),
                     "Logging handler that has an outside NER masking service mask each record's message.\n\n"
                     "When enabled, it sends the record's formatted message to the service (HTTP POST of a JSON "
                     "body with \"text\" and \"entities\", 3-second time-out) and replaces the message by the text "
                     "the service returns under `api_field`, emptying the record's arguments; it writes nothing "
                     "itself. When the service cannot be reached, times out, answers with an error status or with an "
                     "answer that is no JSON object, the message goes on unmasked.");
    cls.method({.name = "__init__",
                .params = {arg("self"), arg("api_url", str), arg("api_field", str),
                           arg_default("pii_ner_process_enabled", bool_, nb::bool_(false))},
                .impl = NerLoggerHandler_init, .returns = none})
        .method({.name = "emit", .params = {arg("self"), arg("record", logging.attr("LogRecord"))},
                 .impl = NerLoggerHandler_emit,
                 .doc = "Have the record's formatted message masked by the service, in place (message replaced, "
                        "arguments emptied), when enabled and given a service address.",
                 .returns = none, .closure = names})
        .method({.name = "process_message_using_ner", .params = {arg("self"), arg("message", str)},
                 .impl = NerLoggerHandler_process_message_using_ner,
                 .doc = "Send one message to the masking service and return the text to log: the answer's `api_field` "
                        "member, or the message itself when the member is missing or the request fails.",
                 .returns = str, .closure = names});
    cls.build();

    m.def({.name = "init_ner_pii_logging_handler",
           .params = {arg("logger_name", str), arg("api_url", str), arg("api_field", str),
                      arg_default("pii_ner_process_enabled", bool_, nb::bool_(false))},
           .impl = init_ner_pii_logging_handler,
           .doc = "Attach a new NerLoggerHandler to the named logger, after its other handlers.",
           .returns = none});
}

}  // namespace zunt
