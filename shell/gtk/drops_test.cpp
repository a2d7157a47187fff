/*
 * Checks the drag tracker by playing scripted signals into it and comparing what comes out. Each
 * case lists its signals, the events expected in order, and how often the data is fetched and the
 * drop finished. The loop makes a new tracker for each case, maps each signal to the matching
 * method and gathers the returned steps. A second test pins the JSON text of the payload.
 */
#include "shell/gtk/drops.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using noxel_app::drops::DropEvent;
using noxel_app::drops::DropStep;
using noxel_app::drops::DropTracker;

enum class DragSignal { Motion, Data, Drop, Leave, Settle };

struct DragInput {
  DragSignal signal;
  // Left empty by the helpers of the other signals, and not read for them.
  std::string uri_list;  // Data only
};

struct DropCase {
  std::string name;
  std::vector<DragInput> signals;
  std::vector<DropEvent> events;
  // Both counts default to 0 and are compared exactly, so a second fetch for one drag fails its
  // case.
  int fetches = 0;
  int finishes = 0;
};

DragInput motion() { return {DragSignal::Motion, {}}; }
DragInput data(std::string list) { return {DragSignal::Data, std::move(list)}; }
DragInput dropped() { return {DragSignal::Drop, {}}; }
DragInput left() { return {DragSignal::Leave, {}}; }
DragInput settled() { return {DragSignal::Settle, {}}; }

// Plays the signals as the view does: a step asking to settle gets its `settle` only where the
// script says the main loop turned.
TEST(DropTracker, TurnsDragSignalsIntoThePagesEvents) {
  // Two lines with CRLF endings; the "%20" must come out as a space, giving "/home/you/b c.pdf".
  const std::string two = "file:///home/you/a.txt\r\nfile:///home/you/b%20c.pdf\r\n";
  // In "hover then drop" the first motion fetches, the data gives "enter", two more motions give
  // "over" twice, and the drop gives "drop" and finishes: four events, one fetch, one finish. In
  // "a second drag starts afresh" the motion after the drop fetches again, which makes two fetches
  // for one finish.
  const std::vector<DropCase> cases{
      {"hover then drop", {motion(), data(two), motion(), motion(), dropped()},
       {{"enter", {"/home/you/a.txt", "/home/you/b c.pdf"}},
        {"over", {"/home/you/a.txt", "/home/you/b c.pdf"}},
        {"over", {"/home/you/a.txt", "/home/you/b c.pdf"}},
        {"drop", {"/home/you/a.txt", "/home/you/b c.pdf"}}},
       1, 1},
      {"the leave before a drop is not reported", {motion(), data(two), left(), dropped(), settled()},
       {{"enter", {"/home/you/a.txt", "/home/you/b c.pdf"}}, {"drop", {"/home/you/a.txt", "/home/you/b c.pdf"}}},
       1, 1},
      {"a leave is reported once the loop turned", {motion(), data(two), left(), settled()},
       {{"enter", {"/home/you/a.txt", "/home/you/b c.pdf"}}, {"leave", {}}}, 1, 0},
      {"coming back before the turn keeps hovering", {motion(), data(two), left(), motion(), settled()},
       {{"enter", {"/home/you/a.txt", "/home/you/b c.pdf"}}, {"over", {"/home/you/a.txt", "/home/you/b c.pdf"}}},
       1, 0},
      {"motions wait for the data", {motion(), motion(), motion()}, {}, 1, 0},
      {"a drop before the data arrives waits for it", {motion(), dropped(), data("file:///x")},
       {{"drop", {"/x"}}}, 1, 1},
      {"a drop with no motion fetches first", {dropped(), data("file:///x")}, {{"drop", {"/x"}}}, 1, 1},
      {"data after the drag left is ignored", {motion(), left(), settled(), data(two)}, {}, 1, 0},
      {"a second drag starts afresh", {motion(), data("file:///a"), dropped(), motion(), data("file:///b")},
       {{"enter", {"/a"}}, {"drop", {"/a"}}, {"enter", {"/b"}}}, 2, 1},
      {"localhost host, comments, blank lines and bare line feeds",
       {motion(), data("# dragged\nfile://localhost/srv/one\n\n  file:///srv/two  \n")},
       {{"enter", {"/srv/one", "/srv/two"}}}, 1, 0},
      {"other schemes and hosts are left out",
       {motion(), data("https://example.com/a.txt\r\nfile://otherhost/a\r\nsmb://share/b\r\nFILE:///c\r\n")},
       {{"enter", {"/c"}}}, 1, 0},
      {"escapes: UTF-8 names kept, broken or NUL escapes left out",
       {motion(), data("file:///tmp/%C3%A9t%C3%A9.md\r\nfile:///tmp/bad%2\r\nfile:///tmp/bad%zz\r\nfile:///tmp/nul%00x\r\n"
                       "file:///tmp/100%25.txt")},
       {{"enter", {"/tmp/\xC3\xA9t\xC3\xA9.md", "/tmp/100%.txt"}}}, 1, 0},
      {"no file at all still enters, with no paths", {motion(), data("https://example.com/\r\n"), dropped()},
       {{"enter", {}}, {"drop", {}}}, 1, 1},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure's message, as the expectations below are shared by the
    // whole table.
    SCOPED_TRACE(c.name);
    DropTracker tracker;
    std::vector<DropEvent> events;
    int fetches = 0;
    int finishes = 0;
    for (const auto& input : c.signals) {
      DropStep step;
      switch (input.signal) {
        case DragSignal::Motion: step = tracker.motion(); break;
        case DragSignal::Data: step = tracker.data(input.uri_list); break;
        case DragSignal::Drop: step = tracker.drop(); break;
        case DragSignal::Leave: step = tracker.leave(); break;
        // Settle is played even where no leave is waiting any more: after a drop or a returning
        // motion it must give an empty step, which adds no event.
        case DragSignal::Settle: step = tracker.settle(); break;
      }
      fetches += step.fetch ? 1 : 0;
      finishes += step.finish ? 1 : 0;
      if (step.event) events.push_back(*step.event);
    }
    // Whole lists are compared, so a missing, extra or misplaced event fails as much as a wrong
    // path does.
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(fetches, c.fetches);
    EXPECT_EQ(finishes, c.finishes);
  }
}

TEST(DropTracker, PayloadIsTypeAndPaths) {
  // The dumped object has its keys in alphabetical order, so "paths" precedes "type" although
  // `drop_payload` sets "type" first.
  EXPECT_EQ(noxel_app::drops::drop_payload(DropEvent{"drop", {"/a b", "/c"}}).dump(),
            R"({"paths":["/a b","/c"],"type":"drop"})");
  // With no paths the key is still there, holding an empty array.
  EXPECT_EQ(noxel_app::drops::drop_payload(DropEvent{"leave", {}}).dump(), R"({"paths":[],"type":"leave"})");
}

}  // namespace
