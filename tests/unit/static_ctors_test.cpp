// The static constructor runner: three tables in order, each from its low
// to its high entry, null entries skipped.
#include <gtest/gtest.h>

#include <string>

#include "port/host/ctor_tables.h"
#include "port/host/sim.h"
#include "qvlibc/runtime.h"

namespace {

std::string order;
void a() { order += 'a'; }
void b() { order += 'b'; }
void c() { order += 'c'; }
void d() { order += 'd'; }

TEST(StaticConstructors, TablesInOrderNullsSkipped) {
  struct Case { const char *name; Ctor_table tables[3]; const char *expect; };
  static const Ctor_fn first[] = {a, nullptr, b};
  static const Ctor_fn second[] = {nullptr, nullptr};
  static const Ctor_fn third[] = {c, nullptr, d, a};
  const Case cases[] = {
      {"all three", {{first, first + 3}, {second, second + 2}, {third, third + 4}}, "abcda"},
      {"only the last", {{nullptr, nullptr}, {nullptr, nullptr}, {third, third + 4}}, "cda"},
      {"empty ranges", {{first, first}, {third + 4, third + 4}, {second, second + 2}}, ""},
      {"partial ranges", {{third + 2, third + 3}, {first + 1, first + 3}, {nullptr, nullptr}}, "db"},
  };
  for (const Case &k : cases) {
    sim::reset();
    sim::set_static_constructor_tables(k.tables);
    order.clear();
    run_static_constructors();
    EXPECT_EQ(order, k.expect) << k.name;
  }
  // The host's default: nothing to run.
  sim::reset();
  order.clear();
  run_static_constructors();
  EXPECT_EQ(order, "");
}

} // namespace
