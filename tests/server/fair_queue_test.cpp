// The fair queue's bookkeeping, step by step: arrivals that wait, are turned away or take a
// heavier client's newest place; turns by client; places given back.
#include "server/fair_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace lumara {
namespace {

ClientAddress client(char name) {
    ClientAddress address;
    address.bytes[15] = static_cast<std::uint8_t>(name);
    return address;
}

using Clock = std::chrono::steady_clock;

/// One step on the queue: `arrive` a job named `job` from client `from` (what is answered
/// busy, "" for none), `take` the next job (its name), or `finish` a running job of `from`.
struct Step {
    enum Kind { arrive, take, finish } kind;
    char from = 0;
    std::string job;
    std::string expected;  ///< arrive: the job answered busy; take: the job taken ("" for none)
    int atMs = 0;          ///< when, from the start; 0: at the time of the step before
};

void play(std::size_t capacity, const std::vector<Step>& steps) {
    FairQueue<std::string> queue(capacity);
    const Clock::time_point start{};
    Clock::time_point now = start;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (step.atMs > 0) now = start + std::chrono::milliseconds(step.atMs);
        switch (step.kind) {
            case Step::arrive: {
                auto admission = queue.admit(client(step.from), step.job, now);
                EXPECT_EQ(admission.busy.value_or(""), step.expected);
                EXPECT_EQ(admission.waits, admission.busy != step.job);
                break;
            }
            case Step::take: {
                const auto next = queue.take();
                EXPECT_EQ(next ? next->second : "", step.expected);
                break;
            }
            case Step::finish: queue.finish(client(step.from)); break;
        }
        EXPECT_LE(queue.places(), capacity);
    }
}

TEST(FairQueueTest, FullQueueTurnsAwayOrMakesRoomForLighterClients) {
    struct Case {
        std::string label;
        std::size_t capacity;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"room: everyone waits",
         3,
         {{Step::arrive, 'a', "a1", ""}, {Step::arrive, 'a', "a2", ""}, {Step::arrive, 'b', "b1", ""}}},
        {"one client alone may fill the queue, then is turned away",
         2,
         {{Step::arrive, 'a', "a1", ""}, {Step::arrive, 'a', "a2", ""}, {Step::arrive, 'a', "a3", "a3"}}},
        {"a newcomer takes the newest waiting place of the client that holds the most",
         3,
         {{Step::arrive, 'a', "a1", ""},
          {Step::arrive, 'b', "b1", ""},
          {Step::arrive, 'a', "a2", ""},
          {Step::arrive, 'c', "c1", "a2"},
          {Step::arrive, 'c', "c2", "c2"}}},  // a, b and c hold one each now
        {"clients holding as many as the heaviest are turned away",
         4,
         {{Step::arrive, 'a', "a1", ""},
          {Step::arrive, 'a', "a2", ""},
          {Step::arrive, 'b', "b1", ""},
          {Step::arrive, 'b', "b2", ""},
          {Step::arrive, 'b', "b3", "b3"},
          {Step::arrive, 'c', "c1", "b2"}}},  // a tie: b was answered busy lately, so b gives way
        {"of clients holding as many, the newest job gives way",
         2,
         {{Step::arrive, 'a', "a1", ""}, {Step::arrive, 'b', "b1", ""}, {Step::arrive, 'c', "c1", "b1"}}},
        {"running jobs count but only a waiting one can give way",
         3,
         {{Step::arrive, 'a', "a1", ""},
          {Step::arrive, 'a', "a2", ""},
          {Step::take, 0, "", "a1"},
          {Step::take, 0, "", "a2"},
          {Step::arrive, 'b', "b1", ""},
          {Step::arrive, 'c', "c1", "b1"},    // a holds two, both running; b's one waits
          {Step::arrive, 'b', "b2", "b2"}}},  // b holds none, but was just answered busy
        {"a client answered busy takes no other's place for a while, then does again",
         3,
         {{Step::arrive, 'a', "a1", ""},
          {Step::arrive, 'a', "a2", ""},
          {Step::arrive, 'b', "b1", ""},
          {Step::arrive, 'b', "b2", "a2"},
          {Step::arrive, 'a', "a3", "a3", 500},     // a holds fewer, but was answered busy at 0
          {Step::arrive, 'a', "a4", "a4", 1400},    // and again at 500
          {Step::arrive, 'a', "a5", "b2", 2500}}},  // a second after its last busy answer
        {"a finished job gives its place back",
         1,
         {{Step::arrive, 'a', "a1", ""},
          {Step::take, 0, "", "a1"},
          {Step::arrive, 'b', "b1", "b1"},
          {Step::finish, 'a', "", ""},
          {Step::arrive, 'b', "b2", ""},
          {Step::take, 0, "", "b2"}}},
        {"a stray finish changes nothing", 1, {{Step::finish, 'z', "", ""}, {Step::arrive, 'a', "a1", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        play(c.capacity, c.steps);
    }
}

TEST(FairQueueTest, WaitingJobsAreTakenFromTheClientsInTurn) {
    play(10, {{Step::arrive, 'a', "a1", ""},
              {Step::arrive, 'a', "a2", ""},
              {Step::arrive, 'a', "a3", ""},
              {Step::arrive, 'b', "b1", ""},
              {Step::take, 0, "", "a1"},
              {Step::arrive, 'c', "c1", ""},
              {Step::arrive, 'b', "b2", ""},
              {Step::take, 0, "", "b1"},
              {Step::take, 0, "", "a2"},  // c came after a went to the back
              {Step::take, 0, "", "c1"},
              {Step::take, 0, "", "b2"},
              {Step::take, 0, "", "a3"},
              {Step::take, 0, "", ""}});
}

TEST(FairQueueTest, PlacesAreCountedPerClientUntilFinished) {
    FairQueue<int> queue(4);
    const Clock::time_point now{};
    EXPECT_FALSE(queue.admit(client('a'), 1, now).busy);
    EXPECT_FALSE(queue.admit(client('a'), 2, now).busy);
    EXPECT_FALSE(queue.admit(client('b'), 3, now).busy);
    EXPECT_EQ(queue.placesOf(client('a')), 2u);
    ASSERT_TRUE(queue.take());
    EXPECT_EQ(queue.placesOf(client('a')), 2u);  // one running, one waiting
    queue.finish(client('a'));
    EXPECT_EQ(queue.placesOf(client('a')), 1u);
    EXPECT_EQ(queue.places(), 2u);
}

}  // namespace
}  // namespace lumara
