// Route simplification keeps every dropped point within the tolerance of
// the kept line, and drops what a straight stretch does not need.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "report/page.h"

namespace ferrolt::report {
namespace {

double distance_to_polyline(const Point& p, const std::vector<Point>& line) {
  double nearest = 1e18;
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    const double dx = line[i + 1].x - line[i].x, dy = line[i + 1].y - line[i].y;
    const double length2 = dx * dx + dy * dy;
    const double u =
        length2 > 0
            ? std::clamp(((p.x - line[i].x) * dx + (p.y - line[i].y) * dy) / length2, 0.0, 1.0)
            : 0.0;
    nearest = std::min(nearest, std::hypot(line[i].x + u * dx - p.x, line[i].y + u * dy - p.y));
  }
  return nearest;
}

TEST(Simplify, EveryDroppedPointStaysWithinTheTolerance) {
  std::mt19937 random(11);
  std::normal_distribution<double> turn(0.0, 0.08);
  std::vector<Point> walk;
  double x = 0, y = 0, heading = 0;
  for (int i = 0; i < 5000; ++i) {
    heading += turn(random);
    x += std::cos(heading) * 0.7;
    y += std::sin(heading) * 0.7;
    walk.push_back({x, y});
  }
  const auto kept = simplify(walk, 0.3);
  EXPECT_LT(kept.size(), walk.size() / 2);
  EXPECT_EQ(kept.front().x, walk.front().x);
  EXPECT_EQ(kept.back().y, walk.back().y);
  for (const Point& p : walk) ASSERT_LE(distance_to_polyline(p, kept), 0.3 + 1e-9);
}

TEST(Simplify, StraightStretchKeepsItsEnds) {
  std::vector<Point> line;
  for (int i = 0; i <= 100; ++i) line.push_back({i * 2.0, i * 1.0});
  EXPECT_EQ(simplify(line, 0.3).size(), 2u);
  // A turning back on itself is kept: the far end lies off the first-to-last line.
  line.push_back({0, 0});
  EXPECT_EQ(simplify(line, 0.3).size(), 3u);
}

}  // namespace
}  // namespace ferrolt::report
