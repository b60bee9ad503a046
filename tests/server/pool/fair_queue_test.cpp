// The fair queue's bookkeeping, step by step: arrivals that wait, are turned away or take a
// heavier client's newest place; turns by network, then by client; places and bytes given back.
#include "server/pool/fair_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumara {
namespace {

/// The client named `name` in the network numbered `network`: 10.`network`.0.`name`, an IPv4
/// address in a /24 of its own for each network.
ClientAddress client(char name, int network = 0) {
    ClientAddress address;
    address.bytes[10] = address.bytes[11] = 0xff;  // IPv4-mapped
    address.bytes[12] = 10;
    address.bytes[13] = static_cast<std::uint8_t>(network);
    address.bytes[15] = static_cast<std::uint8_t>(name);
    return address;
}

/// One step on the queue: `arrive` a job named `job` from client `from` of network `network`
/// (what is answered busy, "" for none), `take` the next job (its name), or `finish` a running
/// job of `from`.
struct Step {
    enum Kind { arrive, take, finish } kind;
    char from = 0;
    std::string job;
    std::string expected;  ///< arrive: the job answered busy; take: the job taken ("" for none)
    int network = 0;
    std::size_t bytes = 1;  ///< arrive, finish: the request bytes the job keeps
};

void play(QueueBounds bounds, const std::vector<Step>& steps) {
    FairQueue<std::string> queue(bounds);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (step.kind) {
            case Step::arrive: {
                auto admission = queue.admit(client(step.from, step.network), step.job, step.bytes);
                EXPECT_EQ(admission.busy.value_or(""), step.expected);
                EXPECT_EQ(admission.waits, admission.busy != step.job);
                break;
            }
            case Step::take: {
                const auto next = queue.take();
                EXPECT_EQ(next ? next->job : "", step.expected);
                break;
            }
            case Step::finish: queue.finish(client(step.from, step.network), step.bytes); break;
        }
        EXPECT_LE(queue.places(), bounds.places);
        EXPECT_LE(queue.bytes(), bounds.bytes);
    }
}

constexpr std::size_t kAmple = 1000;

TEST(FairQueueTest, FullQueueTurnsAwayOrMakesRoomForLighterClients) {
    struct Case {
        std::string label;
        std::size_t places;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"room: everyone waits",
         3,
         {{Step::arrive, 'a', "a1", ""}, {Step::arrive, 'a', "a2", ""}, {Step::arrive, 'b', "b1", ""}}},
        {"one client alone may fill the queue, then is turned away",
         2,
         {{Step::arrive, 'a', "a1", ""}, {Step::arrive, 'a', "a2", ""}, {Step::arrive, 'a', "a3", "a3"}}},
        {"a client holding none takes the newest waiting place of the client that holds the most",
         3,
         {{Step::arrive, 'a', "a1", ""},
          {Step::arrive, 'b', "b1", ""},
          {Step::arrive, 'a', "a2", ""},
          {Step::arrive, 'c', "c1", "a2"},
          {Step::arrive, 'c', "c2", "c2"}}},  // a, b and c hold one each now
        {"when every client holds one place, a newcomer pushes no one out, however often it tries",
         2,
         {{Step::arrive, 'a', "a1", ""},
          {Step::arrive, 'b', "b1", ""},
          {Step::arrive, 'c', "c1", "c1"},
          {Step::arrive, 'c', "c2", "c2"},
          {Step::take, 0, "", "a1"},
          {Step::take, 0, "", "b1"}}},
        {"a client holding one less than the heaviest keeps to its places: no pushing back and forth",
         3,
         {{Step::arrive, 'a', "a1", ""},
          {Step::arrive, 'a', "a2", ""},
          {Step::arrive, 'b', "b1", ""},
          {Step::arrive, 'b', "b2", "b2"},    // b would hold two and a one: no fairer
          {Step::arrive, 'c', "c1", "a2"}}},  // c holds none
        {"of clients holding as many, the one whose newest job came last gives way",
         4,
         {{Step::arrive, 'a', "a1", ""},
          {Step::arrive, 'b', "b1", ""},
          {Step::arrive, 'b', "b2", ""},
          {Step::arrive, 'a', "a2", ""},
          {Step::arrive, 'c', "c1", "a2"}}},
        {"running jobs count but only a waiting one can give way",
         3,
         {{Step::arrive, 'a', "a1", ""},
          {Step::arrive, 'a', "a2", ""},
          {Step::take, 0, "", "a1"},
          {Step::take, 0, "", "a2"},
          {Step::arrive, 'b', "b1", ""},
          {Step::arrive, 'c', "c1", "c1"},  // a holds two, both running; b's one waits
          {Step::finish, 'a', "", ""},
          {Step::arrive, 'c', "c2", ""}}},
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
        play({c.places, kAmple}, c.steps);
    }
}

TEST(FairQueueTest, RequestBytesAreBoundedAsPlacesAre) {
    struct Case {
        std::string label;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a job that finds the bytes taken is turned away, and waits once they are given back",
         {{Step::arrive, 'a', "a1", "", 0, 60},
          {Step::take, 0, "", "a1"},
          {Step::arrive, 'b', "b1", "b1", 0, 50},
          {Step::arrive, 'b', "b2", "", 0, 40},
          {Step::finish, 'a', "", "", 0, 60},
          {Step::arrive, 'b', "b3", "", 0, 50}}},
        {"it takes the heaviest client's newest place when that frees enough bytes",
         {{Step::arrive, 'a', "a1", "", 0, 30},
          {Step::arrive, 'a', "a2", "", 0, 60},
          {Step::arrive, 'b', "b1", "a2", 0, 70}}},
        {"and is turned away when it would not",
         {{Step::arrive, 'a', "a1", "", 0, 60},
          {Step::arrive, 'a', "a2", "", 0, 30},
          {Step::arrive, 'b', "b1", "b1", 0, 50},
          {Step::arrive, 'b', "b2", "a2", 0, 40}}},
        {"a job larger than the whole bound never waits", {{Step::arrive, 'a', "a1", "a1", 0, 101}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        play({kAmple, 100}, c.steps);
    }
}

TEST(FairQueueTest, WaitingJobsAreTakenFromTheClientsInTurn) {
    play({10, kAmple}, {{Step::arrive, 'a', "a1", ""},
                        {Step::arrive, 'a', "a2", ""},
                        {Step::arrive, 'a', "a3", ""},
                        {Step::arrive, 'b', "b1", "", 1},
                        {Step::take, 0, "", "a1"},
                        {Step::arrive, 'c', "c1", "", 2},
                        {Step::arrive, 'b', "b2", "", 1},
                        {Step::take, 0, "", "b1"},
                        {Step::take, 0, "", "a2"},  // c came after a went to the back
                        {Step::take, 0, "", "c1"},
                        {Step::take, 0, "", "b2"},
                        {Step::take, 0, "", "a3"},
                        {Step::take, 0, "", ""}});
}

TEST(FairQueueTest, ANetworksManyClientsShareOneTurn) {
    // Clients a, b and c of network 1 take turns among themselves; the one client of network 2
    // has every other turn.
    play({20, kAmple}, {{Step::arrive, 'a', "a1", "", 1},
                        {Step::arrive, 'b', "b1", "", 1},
                        {Step::arrive, 'c', "c1", "", 1},
                        {Step::arrive, 'a', "a2", "", 1},
                        {Step::arrive, 'b', "b2", "", 1},
                        {Step::arrive, 'u', "u1", "", 2},
                        {Step::arrive, 'u', "u2", "", 2},
                        {Step::take, 0, "", "a1"},
                        {Step::take, 0, "", "u1"},
                        {Step::take, 0, "", "b1"},
                        {Step::take, 0, "", "u2"},
                        {Step::take, 0, "", "c1"},
                        {Step::take, 0, "", "a2"},
                        {Step::take, 0, "", "b2"},
                        {Step::take, 0, "", ""}});
    // A network whose last waiting job gave way leaves the turns, and a job of it arriving
    // later waits behind the networks already there.
    play({3, kAmple}, {{Step::arrive, 'a', "a1", "", 1},
                       {Step::arrive, 'a', "a2", "", 1},
                       {Step::arrive, 'b', "b1", "", 2},
                       {Step::take, 0, "", "a1"},
                       {Step::arrive, 'c', "c1", "a2", 3},
                       {Step::finish, 'a', "", "", 1},
                       {Step::arrive, 'a', "a3", "", 1},
                       {Step::take, 0, "", "b1"},
                       {Step::take, 0, "", "c1"},
                       {Step::take, 0, "", "a3"}});
}

TEST(FairQueueTest, PlacesAndBytesAreCountedPerClientUntilFinished) {
    FairQueue<int> queue({4, kAmple});
    EXPECT_FALSE(queue.admit(client('a'), 1, 10).busy);
    EXPECT_FALSE(queue.admit(client('a'), 2, 20).busy);
    EXPECT_FALSE(queue.admit(client('b'), 3, 30).busy);
    EXPECT_EQ(queue.placesOf(client('a')), 2u);
    EXPECT_EQ(queue.bytes(), 60u);
    const auto taken = queue.take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->bytes, 10u);
    EXPECT_EQ(queue.placesOf(client('a')), 2u);  // one running, one waiting
    queue.finish(taken->client, taken->bytes);
    EXPECT_EQ(queue.placesOf(client('a')), 1u);
    EXPECT_EQ(queue.places(), 2u);
    EXPECT_EQ(queue.bytes(), 50u);
}

}  // namespace
}  // namespace lumara
