// zunt_core.authentication.config: the process-wide settings of the
// authentication component. Constructing the class always answers its one
// instance; the environment is read by every construction until one
// completes, and by none after that.
#include "runtime/errors.hpp"
#include "runtime/host.hpp"
#include "zunt_core/modules.hpp"

namespace zunt {

using namespace rt;

namespace {

constexpr const char* initialized_flag = "_AuthenticationDbSettings__initialized";
constexpr long default_expire_minutes = 43200;

// os.environ.get(key), through the module's own `os`.
nb::object environ_get(Call& c, const char* key) { return c.global("os").attr("environ").attr("get")(key); }

// `value or fallback`
nb::object value_or(nb::handle value, nb::handle fallback) {
    return truthy(value) ? nb::borrow(value) : nb::borrow(fallback);
}

// A login adds the lifetime to one reading of the clock, in UTC (the "exp"
// claim) and in local wall-clock time (`expires_at`); both sums must be
// datetimes, between the years 1 and 9999, or every login fails. A number of
// minutes is checked against "now" moved by a day either way (a local time
// lies within a day of UTC) and, upwards, by a century more: logins made that
// long after the settings are built still get a valid expiry, and later ones
// only move the expiry further from the year 1. Values of other types stay as
// given.
constexpr long expiry_room_days = 1;
constexpr long later_logins_days = 36525;

void check_lifetime(nb::handle minutes) {
    if (!PyLong_Check(minutes.ptr()) && !PyFloat_Check(minutes.ptr())) return;
    nb::module_ dt = nb::module_::import_("datetime");
    nb::object datetime = dt.attr("datetime");
    nb::object timedelta = dt.attr("timedelta");
    nb::object now = datetime.attr("now")(dt.attr("timezone").attr("utc")).attr("replace")(nb::arg("tzinfo") = nb::none());
    nb::object minute = timedelta(nb::arg("minutes") = 1);
    nb::object room = timedelta(nb::arg("days") = expiry_room_days);
    nb::object latest = now + room + timedelta(nb::arg("days") = later_logins_days);
    nb::object longest = (datetime.attr("max") - latest).floor_div(minute);
    nb::object shortest = -((now - room - datetime.attr("min")).floor_div(minute));
    // Written so that NaN fails too.
    if (shortest <= minutes && minutes <= longest) return;
    raise(PyExc_ValueError, "auth_access_token_expire_minutes must lie between " + to_utf8(nb::str(shortest)) +
                                " and " + to_utf8(nb::str(longest)) + ", so that a token's expiry falls within " +
                                "the years 1 to 9999; got " + to_utf8(nb::repr(minutes)));
}

// __new__(cls, **kwargs): the one instance, made on first use with its flag down.
nb::object AuthenticationDbSettings_new(Call& c) {
    nb::handle cls = c[0];
    if (cls.attr("_instance").is_none()) {
        nb::object next_new = super_of(c.closure(), cls).attr("__new__");
        nb::object instance = steal_or_throw(call_one(next_new.ptr(), cls.ptr()));
        cls.attr("_instance") = instance;
        instance.attr(initialized_flag) = false;
    }
    return cls.attr("_instance");
}

// __init__(self, *, database_authentication_url=None, auth_secret_key=None,
//          auth_algorithm=None, auth_access_token_expire_minutes=None)
nb::object AuthenticationDbSettings_init(Call& c) {
    nb::handle self = c[0];
    if (truthy(self.attr(initialized_flag))) return nb::none();
    super_of(c.closure(), self).attr("__init__")();

    self.attr("database_authentication_url") = value_or(c[1], environ_get(c, "DATABASE_AUTHENTICATION_URL"));
    if (!truthy(self.attr("database_authentication_url"))) {
        raise(PyExc_ValueError,
              "database_authentication_url must be provided either through initialization or "
              "DATABASE_AUTHENTICATION_URL environment variable");
    }

    self.attr("auth_secret_key") = value_or(c[2], environ_get(c, "AUTH_SECRET_KEY"));
    if (!truthy(self.attr("auth_secret_key"))) {
        raise(PyExc_ValueError,
              "auth_secret_key must be provided either through initialization or AUTH_SECRET_KEY environment "
              "variable");
    }

    self.attr("auth_algorithm") = value_or(c[3], value_or(environ_get(c, "AUTH_ALGORITHM"), nb::str("HS256")));

    // Converted whenever it is set, even when the argument wins.
    nb::object env_minutes = environ_get(c, "AUTH_ACCESS_TOKEN_EXPIRE_MINUTES");
    if (!env_minutes.is_none()) env_minutes = steal_or_throw(PyNumber_Long(env_minutes.ptr()));
    nb::object minutes = value_or(c[4], value_or(env_minutes, nb::int_(default_expire_minutes)));
    check_lifetime(minutes);
    self.attr("auth_access_token_expire_minutes") = minutes;

    self.attr("password_hash_service") = c.global("Argon2PasswordHashService")();
    self.attr(initialized_flag) = true;
    return nb::none();
}

}  // namespace

void build_zunt_core_authentication_config(ModuleScope& m) {
    m.doc("Authentication settings.");
    m.import_bind("os");
    m.from_import("zunt_core.authentication.security.argon2", {"Argon2PasswordHashService"});
    m.from_import("zunt_core.authentication.security.hash", {"PasswordHashService"});

    nb::object str = builtin("str");
    nb::object int_ = builtin("int");
    nb::object opt_str = optional_of(str);
    nb::object opt_int = optional_of(int_);
    nb::object none = nb::none();

    ClassBuilder cls(m, "AuthenticationDbSettings", "Authentication Database Connection Settings.");
    cls.attr(initialized_flag, nb::bool_(false))
        .attr("_instance", none)
        .annotate("database_authentication_url", str)
        .annotate("auth_secret_key", str)
        .annotate("auth_algorithm", str)
        .attr("auth_algorithm", nb::str("HS256"))
        .annotate("auth_access_token_expire_minutes", int_)
        .attr("auth_access_token_expire_minutes", nb::int_(default_expire_minutes))
        .annotate("password_hash_service", m.get("PasswordHashService"));
    cls.static_method({.name = "__new__", .params = {arg("cls"), var_kwargs()}, .impl = AuthenticationDbSettings_new,
                       .doc = "Answer the one instance, made on first use."})
        .method({.name = "__init__",
                 .params = {arg("self"), kwonly_default("database_authentication_url", opt_str, none),
                            kwonly_default("auth_secret_key", opt_str, none),
                            kwonly_default("auth_algorithm", opt_str, none),
                            kwonly_default("auth_access_token_expire_minutes", opt_int, none)},
                 .impl = AuthenticationDbSettings_init,
                 .doc = "Read the settings from the arguments and the environment, once.",
                 .returns = none});
    cls.build();
}

}  // namespace zunt
