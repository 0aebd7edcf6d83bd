#include "zunt/service_health.hpp"

#include <gtest/gtest.h>

using zunt::service::Health;
using State = Health::State;
using namespace std::chrono_literals;

namespace {

const Health::Clock::time_point t0{};

}  // namespace

TEST(ServiceHealth, AnswersKeepItClosed) {
    Health h(3s);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(h.asks(t0 + i * 1s));
        h.heard_from();
    }
    EXPECT_EQ(h.state(), State::closed);
}

TEST(ServiceHealth, OneGiveUpAsksAgainTwoFail) {
    Health h(3s);
    h.given_up(t0 + 3s);
    EXPECT_EQ(h.state(), State::asking_again);
    EXPECT_TRUE(h.asks(t0 + 3s));  // the next request asks, with its own deadline
    h.given_up(t0 + 6s);
    EXPECT_EQ(h.state(), State::failing);
    EXPECT_FALSE(h.asks(t0 + 6s));
    EXPECT_FALSE(h.asks(t0 + 8900ms));
    EXPECT_TRUE(h.asks(t0 + 9s));  // a deadline's time later: asks again
    EXPECT_EQ(h.state(), State::asking_again);
    EXPECT_TRUE(h.asks(t0 + 9100ms));  // and so do the others until it ends
}

TEST(ServiceHealth, AFailedRetryWaitsAnotherPause) {
    Health h(3s);
    h.given_up(t0 + 3s);
    h.given_up(t0 + 6s);
    ASSERT_TRUE(h.asks(t0 + 9s));
    h.given_up(t0 + 12s);
    EXPECT_EQ(h.state(), State::failing);
    EXPECT_FALSE(h.asks(t0 + 14900ms));
    EXPECT_TRUE(h.asks(t0 + 15s));
}

TEST(ServiceHealth, AnyAnswerEndsTheFailure) {
    for (int gives_up = 1; gives_up <= 3; ++gives_up) {
        Health h(3s);
        for (int i = 0; i < gives_up; ++i) h.given_up(t0 + (3 + 3 * i) * 1s);
        h.heard_from();  // a late answer of an exchange given up, or one over in time
        EXPECT_EQ(h.state(), State::closed) << gives_up;
        EXPECT_TRUE(h.asks(t0 + 10s));
        h.given_up(t0 + 13s);  // and a later give-up again asks once more first
        EXPECT_EQ(h.state(), State::asking_again);
    }
}

TEST(ServiceHealth, WhatAnExchangeCameTo) {
    struct Case {
        bool by_deadline, answered;
        State after_closed, after_asking_again;
    };
    for (const Case& c : {Case{true, true, State::closed, State::closed},
                          Case{true, false, State::closed, State::closed},  // failed there and then: it is there
                          Case{false, true, State::closed, State::closed},  // answered late
                          Case{false, false, State::asking_again, State::failing}}) {
        Health h(3s);
        h.exchange_ended(c.by_deadline, c.answered, t0 + 3s);
        EXPECT_EQ(h.state(), c.after_closed) << c.by_deadline << c.answered;
        Health again(3s);
        again.given_up(t0 + 3s);
        again.exchange_ended(c.by_deadline, c.answered, t0 + 6s);
        EXPECT_EQ(again.state(), c.after_asking_again) << c.by_deadline << c.answered;
    }
}
