/*
 * Forwards the record layer's secret shortening to the project's text helper, used only when
 * writing log forms.
 */
#include "common/json_record.hpp"

#include "common/text.hpp"

namespace tarvelo::json::detail {

std::string shorten_secret(std::string_view text) { return tarvelo::shorten_secret(text); }

}  // namespace tarvelo::json::detail
