// Reads the qemu-arm execution log line by line; memory stays proportional to the
// number of distinct blocks, not to the length of the log.
#include "count_trace.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <sstream>
#include <string_view>
#include <unordered_map>

namespace mfx::bench {
namespace {

// Accepts hex with or without a 0x prefix, and only when every remaining character is a hex digit.
// Empty text, a trailing character, or a value above 0xffffffff (reported as out of range by
// from_chars) all give false.
bool parse_hex(std::string_view text, uint32_t& value) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "Trace 0: 0x7f81742000c0 [00800480/00010374/00000000/00000200] symbol"
bool parse_trace(std::string_view line, uint32_t& pc, std::string_view& symbol) {
  // The PC is the second slash-separated field inside the brackets; in the example line above that
  // is 00010374, giving pc 0x10374. The symbol is whatever follows "] ", and it is empty when the
  // line ends there.
  size_t open = line.find('[');
  if (open == std::string_view::npos) return false;
  size_t first = line.find('/', open);
  if (first == std::string_view::npos) return false;
  size_t second = line.find('/', first + 1);
  size_t close = line.find(']', open);
  if (second == std::string_view::npos || close == std::string_view::npos) return false;
  if (!parse_hex(line.substr(first + 1, second - first - 1), pc)) return false;
  symbol = close + 2 <= line.size() ? line.substr(close + 2) : std::string_view();
  return true;
}

// Inserts a comma before each digit that has a multiple of three digits after it: 1234567 becomes
// 1,234,567, and 999 stays as it is.
std::string with_commas(uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// A zero or negative denominator, including a missing anchor, gives "-"; otherwise the result has
// two decimals, so 3 over 2 prints 1.50.
std::string ratio(double num, double den) {
  if (den <= 0) return "-";
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(2);
  out << num / den;
  return out.str();
}

}  // namespace

TraceCounts count_trace(std::istream& log, uint32_t begin_pc, uint32_t end_pc, bool profile) {
  // With bit 0 cleared, a marker address that carries the Thumb bit still matches the block PC in
  // the log.
  begin_pc &= ~1u;
  end_pc &= ~1u;
  TraceCounts result;
  // Maps a block's first PC to its instruction count. The entry is overwritten when qemu
  // translates a block at the same PC again, so each Trace line uses the latest translation.
  std::unordered_map<uint32_t, uint32_t> block_sizes;
  // std::less<> lets find look names up by string_view, so no string is built per executed block.
  std::map<std::string, uint64_t, std::less<>> functions;
  bool in_block = false, have_block_pc = false, counting = false;
  uint32_t block_pc = 0, block_size = 0;
  RegionCount current;
  std::string line;
  while (std::getline(log, line)) {
    std::string_view view(line);
    // Inside an IN: listing, each 0x line is one guest instruction and the first gives the block's
    // PC. Other lines are skipped, and the blank line that ends the listing stores the size.
    if (in_block) {
      if (view.starts_with("0x")) {
        if (!have_block_pc) {
          size_t colon = view.find(':');
          have_block_pc = colon != std::string_view::npos && parse_hex(view.substr(0, colon), block_pc);
        }
        ++block_size;
        continue;
      }
      if (view.empty()) {
        if (have_block_pc) block_sizes[block_pc] = block_size;
        in_block = false;
      }
      continue;
    }
    if (view.starts_with("IN:")) {
      in_block = true;
      have_block_pc = false;
      block_size = 0;
      continue;
    }
    if (!view.starts_with("Trace ")) continue;
    uint32_t pc = 0;
    std::string_view symbol;
    if (!parse_trace(view, pc, symbol)) continue;
    // A begin marker starts a fresh region even when one is open, which drops the unfinished one;
    // the marker's own block is not added.
    if (pc == begin_pc) {
      counting = true;
      current = RegionCount{};
      functions.clear();
      continue;
    }
    // An end marker with no open region is ignored. Otherwise the per-function totals become the
    // profile, sorted by count, with stable_sort keeping the map's alphabetical order among equal
    // counts.
    if (pc == end_pc) {
      if (!counting) continue;
      counting = false;
      for (auto& [name, count] : functions) current.profile.push_back({name, count});
      std::stable_sort(current.profile.begin(), current.profile.end(),
                       [](const auto& a, const auto& b) { return a.instructions > b.instructions; });
      result.regions.push_back(std::move(current));
      continue;
    }
    if (!counting) continue;
    auto size = block_sizes.find(pc);
    // A Trace line for a PC never seen in an IN: listing would leave the count short, so counting
    // stops and returns the error together with the regions finished so far.
    if (size == block_sizes.end()) {
      std::ostringstream out;
      out << "block at 0x" << std::hex << pc << " executed but never listed";
      result.error = out.str();
      return result;
    }
    current.instructions += size->second;
    if (profile) {
      // Blocks without a symbol are pooled under "?".
      std::string_view name = symbol.empty() ? std::string_view("?") : symbol;
      auto entry = functions.find(name);
      if (entry == functions.end()) entry = functions.emplace(std::string(name), 0).first;
      entry->second += size->second;
    }
  }
  // A region still open at the end of the log is reported as an error; the finished regions are
  // kept.
  if (counting) result.error = "the log ended inside a region";
  return result;
}

// Each line needs four tab-separated fields, the last read to the end of the line, with decimal
// numbers. A zero divisor is rejected because format_table divides by it. Any bad line discards
// all labels and is named by its 1-based number.
std::vector<RegionLabel> parse_labels(std::istream& in, std::string& error) {
  std::vector<RegionLabel> labels;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::istringstream fields(line);
    RegionLabel label;
    std::string divisor, anchor;
    if (!std::getline(fields, label.step, '\t') || !std::getline(fields, label.kind, '\t') ||
        !std::getline(fields, divisor, '\t') || !std::getline(fields, anchor)) {
      error = "label line " + std::to_string(number) + " is not step, kind, divisor, anchor";
      return {};
    }
    auto [d_end, d_ec] = std::from_chars(divisor.data(), divisor.data() + divisor.size(), label.divisor);
    auto [a_end, a_ec] = std::from_chars(anchor.data(), anchor.data() + anchor.size(), label.anchor);
    if (d_ec != std::errc() || a_ec != std::errc() || label.divisor == 0) {
      error = "label line " + std::to_string(number) + " has a bad divisor or anchor";
      return {};
    }
    labels.push_back(std::move(label));
  }
  return labels;
}

std::string format_table(const std::vector<RegionLabel>& labels,
                         const std::vector<RegionCount>& counts) {
  std::vector<std::string> steps, kinds;
  std::map<std::pair<std::string, std::string>, uint64_t> cell;
  std::map<std::string, uint64_t> anchors;
  // Labels and counts pair by index, only up to the shorter list. Steps and kinds keep the order
  // in which they first appear, so the columns follow the order in which the program printed its
  // kinds.
  for (size_t i = 0; i < labels.size() && i < counts.size(); ++i) {
    const RegionLabel& label = labels[i];
    if (std::find(steps.begin(), steps.end(), label.step) == steps.end()) steps.push_back(label.step);
    if (std::find(kinds.begin(), kinds.end(), label.kind) == kinds.end()) kinds.push_back(label.kind);
    // Rounds to the nearest unit by adding half the divisor: 3,270,049 over 100 gives
    // (3,270,049+50)/100 = 32,700.
    cell[{label.step, label.kind}] = (counts[i].instructions + label.divisor / 2) / label.divisor;
    // A step's anchor is the last nonzero one seen for it, so kinds printed with 0 never erase it.
    if (label.anchor) anchors[label.step] = label.anchor;
  }
  std::vector<std::string> header{"step"};
  for (const auto& kind : kinds) header.push_back(kind);
  header.push_back("anchor");
  // The first kind is the reference: it is divided by the anchor and by each other kind.
  if (!kinds.empty()) {
    header.push_back(kinds[0] + "/anchor");
    for (size_t k = 1; k < kinds.size(); ++k) header.push_back(kinds[0] + "/" + kinds[k]);
  }
  std::vector<std::vector<std::string>> rows{header};
  for (const auto& step : steps) {
    std::vector<std::string> row{step};
    auto value = [&](const std::string& kind) -> double {
      auto found = cell.find({step, kind});
      return found == cell.end() ? 0.0 : static_cast<double>(found->second);
    };
    for (const auto& kind : kinds) {
      auto found = cell.find({step, kind});
      row.push_back(found == cell.end() ? "-" : with_commas(found->second));
    }
    // A missing cell reads as 0 in the ratios. An own value of 0 prints "-", and a zero anchor or
    // other denominator prints "-" through ratio.
    uint64_t anchor = anchors.count(step) ? anchors[step] : 0;
    row.push_back(anchor ? with_commas(anchor) : "-");
    if (!kinds.empty()) {
      double own = value(kinds[0]);
      row.push_back(own > 0 ? ratio(own, static_cast<double>(anchor)) : "-");
      for (size_t k = 1; k < kinds.size(); ++k) row.push_back(own > 0 ? ratio(own, value(kinds[k])) : "-");
    }
    rows.push_back(std::move(row));
  }
  // Every row has as many cells as the header, so widths can index them directly. The step column
  // is left-aligned, and the rest are right-aligned after two spaces.
  std::vector<size_t> widths(header.size(), 0);
  for (const auto& row : rows)
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  std::ostringstream out;
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) {
      if (c == 0) {
        out << row[c] << std::string(widths[c] - row[c].size(), ' ');
      } else {
        out << "  " << std::string(widths[c] - row[c].size(), ' ') << row[c];
      }
    }
    out << '\n';
  }
  return out.str();
}

}  // namespace mfx::bench
