// The URL rule on ada, a WHATWG URL Standard parser. Kept in its own file so
// that ada's large header is compiled once.
#include <ada.h>

#include "validation/rules.hpp"

namespace talq {

void UrlRule::check(std::string_view value, std::string_view field, TALQValidationResult& result) const {
  // The basic URL parser with no base; it strips leading and trailing C0
  // controls and spaces itself. can_parse builds no URL object.
  if (!ada::can_parse(value)) result.add_error(field, "Invalid URL format", "URL");
}

}  // namespace talq
