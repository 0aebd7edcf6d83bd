/*
 * Moves from closed to asking_again on a first give-up and to failing on the next, timing each
 * pause from it.
 */
#include "zunt/service_health.hpp"

namespace zunt::service {

bool Health::asks(Clock::time_point now) {
    if (state_ != State::failing) return true;
    // With pause 5 s, failing since 10 s: at 12 s requests skip the service; at 15 s one asks
    // again.
    if (now - failing_since_ < pause_) return false;
    state_ = State::asking_again;
    return true;
}

void Health::given_up(Clock::time_point now) {
    if (state_ == State::closed) {
        state_ = State::asking_again;
        return;
    }
    state_ = State::failing;
    failing_since_ = now;
}

}  // namespace zunt::service
