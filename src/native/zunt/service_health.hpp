// Whether a client asks an outside service that may have stopped answering,
// from what its exchanges with it came to. Every exchange has a deadline;
// one not over by it is given up (it may run on, unwaited).
//
//   closed        every request asks the service.
//   asking_again  an exchange was given up: the next request asks again,
//                 with its own deadline.
//   failing       given up again: requests do without the service at once,
//                 until `pause` has passed; then one asks again.
//
// Any exchange over by its deadline (answered or failed there and then) and
// any answer, however late, close it. So a service that answers in time is
// always asked, and one that never answers costs at most two deadlines in a
// row, then one deadline per `pause`.
#pragma once

#include <chrono>

namespace zunt::service {

class Health {
public:
    using Clock = std::chrono::steady_clock;
    enum class State : unsigned char { closed, asking_again, failing };

    explicit Health(Clock::duration pause) : pause_(pause) {}

    // Whether a request made now asks the service. Once the pause of a
    // failing service is over, the first request asks again (and, until it
    // ends, so do the others).
    bool asks(Clock::time_point now);
    // An exchange over by its deadline, or an answer whenever it came.
    void heard_from() { state_ = State::closed; }
    // An exchange not over by its deadline.
    void given_up(Clock::time_point now);
    // What a request's exchange came to, as its request saw it: over by the
    // deadline (answered, or failed there and then), or not, and answered
    // (however late) or not.
    void exchange_ended(bool by_deadline, bool answered, Clock::time_point now) {
        if (by_deadline || answered) {
            heard_from();
        } else {
            given_up(now);
        }
    }

    State state() const { return state_; }

private:
    Clock::duration pause_;
    State state_ = State::closed;
    Clock::time_point failing_since_{};
};

}  // namespace zunt::service
