// Payload validation and the DT time stamp (UTC calendar from the real-time clock).
#include <time.h>

#include <cstdio>

#include "codec/records.h"

namespace tally {

// Any kind other than InvalidRI6 gives "EmptyName".
std::string_view name(const PayloadError& error) {
  return error.kind == PayloadError::Kind::InvalidRI6 ? "InvalidRI6" : "EmptyName";
}

std::string render(const PayloadError& error) {
  if (error.kind == PayloadError::Kind::InvalidRI6) {
    // The double colon and the list without 0 are the established text.
    return "Invalid RI6 value: : needs to be 40, 5, or 3 but is " + std::to_string(error.ri6) + ".";
  }
  return "The payload name is mandatory and can't be empty.";
}

// RI6 is checked before Name, so a payload with both problems reports InvalidRI6 and its value; a
// present RI6 of 0, 3, 5 or 40 passes.
std::optional<PayloadError> validate(const ClientPayload& payload) {
  if (payload.RI6) {
    std::uint8_t ri6 = *payload.RI6;
    if (ri6 != 0 && ri6 != 3 && ri6 != 5 && ri6 != 40) {
      return PayloadError{PayloadError::Kind::InvalidRI6, ri6};
    }
  }
  if (payload.Name.empty()) return PayloadError{PayloadError::Kind::EmptyName, 0};
  return std::nullopt;
}

std::string format_dt(std::int64_t seconds_since_epoch, std::uint32_t nanoseconds) {
  // Days since 1970-01-01 to a proleptic Gregorian date (era-based civil calendar).
  std::int64_t days = seconds_since_epoch / 86400;
  // Division truncates toward zero, so for -1 second days is 0 and the remainder is -1; the
  // correction below gives day -1 at 86399, i.e. 1969-12-31T23:59:59.
  std::int64_t second_of_day = seconds_since_epoch % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  // Days are counted from 0000-03-01 so each leap day falls at the end of a shifted year; eras are
  // 400-year cycles of 146097 days, and the negative branch makes the division round down.
  // Example: days 0 gives z 719468, era 4, day_of_era 135080, year_of_era 369, day_of_year 306, mp
  // 10, day 1, month 1, year 1970.
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t day_of_era = z - era * 146097;  // [0, 146096]
  std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) /
      365;  // [0, 399]
  std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  std::int64_t mp = (5 * day_of_year + 2) / 153;  // March = 0
  std::int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February end the shifted year, so they belong to the next calendar year.
  std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

  char text[64];
  int n = std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld",
                        static_cast<long long>(year), static_cast<long long>(month),
                        static_cast<long long>(day), static_cast<long long>(second_of_day / 3600),
                        static_cast<long long>(second_of_day / 60 % 60),
                        static_cast<long long>(second_of_day % 60));
  std::string out(text, static_cast<std::size_t>(n));
  if (nanoseconds != 0) {
    // The width follows the trailing zeros: 120000000 gives ".120", 120000 gives ".000120",
    // 123456789 gives all nine digits.
    if (nanoseconds % 1000000 == 0) {
      n = std::snprintf(text, sizeof text, ".%03u", static_cast<unsigned>(nanoseconds / 1000000));
    } else if (nanoseconds % 1000 == 0) {
      n = std::snprintf(text, sizeof text, ".%06u", static_cast<unsigned>(nanoseconds / 1000));
    } else {
      n = std::snprintf(text, sizeof text, ".%09u", static_cast<unsigned>(nanoseconds));
    }
    out.append(text, static_cast<std::size_t>(n));
  }
  out += 'Z';
  return out;
}

void fill_dt(ClientPayload& payload) {
  // Only an absent DT is filled, so a client's own time stamp is kept.
  if (payload.DT) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  payload.DT =
      format_dt(static_cast<std::int64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec));
}

// Taken by value, so a caller that moves its record in avoids a copy.
ClientPayload complete_dt(ClientPayload payload) {
  fill_dt(payload);
  return payload;
}

}  // namespace tally
