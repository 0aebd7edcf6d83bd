/*
 * Implements the lifecycle queries on top of the host's sys and threading modules, imported at
 * every call, plus a process id kept in a static. The id is read from the kernel on first use, and
 * a fork handler registered at that moment refreshes it in each child. start_thread and
 * current_thread_named turn some host errors into false. ThreadNamed keeps the thread and its old
 * name only when both reading and renaming succeed, and its destructor puts the name back.
 */
#include "runtime/lifecycle.hpp"

#include "runtime/host.hpp"

#include <pthread.h>
#include <unistd.h>

namespace zunt::rt {

namespace {

nb::object module(const char* name) { return steal_or_throw(PyImport_ImportModule(name)); }

pid_t pid = 0;

void forked() { pid = getpid(); }

}  // namespace

pid_t process_id() {
    if (pid == 0) {
        pid = getpid();
        // The handler is registered only on the first call, while pid is still zero; after that,
        // the handler alone keeps pid current in each child.
        pthread_atfork(nullptr, nullptr, forked);
    }
    return pid;
}

bool host_finalizing() { return truthy(call_method(module("sys"), "is_finalizing")); }

bool main_thread_alive() {
    nb::object main = call_method(module("threading"), "main_thread");
    return truthy(call_method(main, "is_alive"));
}

bool start_thread(nb::handle thread) {
    try {
        call_method(thread, "start");
        return true;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        // A RuntimeError means no thread starts now only while the host finalises or its main
        // thread is done; any other RuntimeError is rethrown.
        if (host_finalizing() || !main_thread_alive()) return false;
        throw;
    }
}

bool current_thread_named(nb::handle name) {
    try {
        nb::object thread = call_method(module("threading"), "current_thread");
        nb::object own = attr_or_missing(thread, "name");
        return own.is_valid() && PyUnicode_Check(own.ptr()) && PyUnicode_Compare(own.ptr(), name.ptr()) == 0;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

ThreadNamed::ThreadNamed(nb::handle name) {
    try {
        nb::object thread = call_method(module("threading"), "current_thread");
        nb::object own = get_attr(thread, nb::str("name"));
        set_attr(thread, nb::str("name"), name);
        // The members are set only after both the read and the set have succeeded, so a failure
        // leaves thread_ unset and the destructor does nothing.
        thread_ = std::move(thread);
        own_name_ = std::move(own);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

ThreadNamed::~ThreadNamed() {
    if (!thread_.is_valid()) return;
    // An error already pending when the scope ends is put aside while the old name is restored,
    // and a failed restore is cleared.
    nb::error_scope pending;
    if (PyObject_SetAttrString(thread_.ptr(), "name", own_name_.ptr()) != 0) PyErr_Clear();
}

}  // namespace zunt::rt
