#include "engine/partial_scan.h"

#include <unistd.h>

#include <algorithm>

namespace kx {
namespace {

// Spans this close are read as one.
constexpr int64_t kJoinGap = int64_t(64) << 10;

void Add(std::vector<FileSpan>* spans, FileSpan s) {
  if (s.length <= 0) return;
  if (!spans->empty() && s.offset <= spans->back().End() + kJoinGap) {
    FileSpan& last = spans->back();
    last.length = std::max(last.End(), s.End()) - last.offset;
    return;
  }
  spans->push_back(s);
}

}  // namespace

int64_t PartPlan::Bytes() const {
  int64_t total = 0;
  for (const FileSpan& s : spans) total += s.length;
  return total;
}

PartPlan PlanPartRead(int fd, int64_t size, int64_t edge, int64_t data_budget) {
  PartPlan plan;
  const int64_t head_end = std::min(edge, size);
  const int64_t tail_start = std::max(size - edge, head_end);
  Add(&plan.spans, {0, head_end});

  const off_t first_hole = ::lseek(fd, 0, SEEK_HOLE);
  plan.sparse = first_hole >= 0 && first_hole < size;
  if (plan.sparse) {
    int64_t left = data_budget;
    int64_t at = head_end;
    while (at < tail_start) {
      const off_t data = ::lseek(fd, at, SEEK_DATA);
      if (data < 0 || data >= tail_start) break;  // ENXIO: no data after `at`
      off_t hole = ::lseek(fd, data, SEEK_HOLE);
      if (hole < 0) break;
      const int64_t end = std::min<int64_t>(hole, tail_start);
      if (left == 0) {
        plan.budget_used_up = true;
        break;
      }
      const int64_t take = std::min<int64_t>(end - data, left);
      Add(&plan.spans, {data, take});
      left -= take;
      if (take < end - data) {
        plan.budget_used_up = true;
        break;
      }
      at = end;
    }
  }
  Add(&plan.spans, {tail_start, size - tail_start});
  return plan;
}

}  // namespace kx
