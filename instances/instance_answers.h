#pragma once

#include <boost/program_options.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dialogue/dialogue.h"
#include "foundations/codes.h"
#include "instances/instance_settings.h"

// What the add and edit commands share: where a value comes from, the
// conversion of numeric answers, the questions both ask, the adapter's
// exchange values and the rows of their summaries.
namespace kovrin::instances {

using dialogue::refuse;
// As refuse(), then prints the command's option `description`.
bool refuse_with_help(const std::string& message,
                      const boost::program_options::options_description& description);

// A value comes from its option when that is on the command line; otherwise,
// when asking, from the answer to its question; otherwise it is not given.
class answers {
  public:
    answers(const boost::program_options::variables_map& options, bool asking)
        : options(options), ask(asking) {}

    bool given(const char* option) const { return options.count(option) != 0; }
    bool asking() const { return ask; }
    // The text option, else the answer to `question`, else "".
    std::string text(const char* option, const std::string& question) const;
    // As text(), but a terminal does not echo the answer.
    std::string secret(const char* option, const std::string& question) const;
    // The option's value as it was parsed (integer or boolean options).
    template <typename T>
    T value(const char* option) const {
        return options[option].as<T>();
    }

  private:
    const boost::program_options::variables_map& options;
    bool ask;
};

enum class conversion { ok, not_a_number, out_of_range };
// Reads a decimal integer as std::stoi does (leading blanks, an optional
// sign, digits; anything after them is ignored) without throwing.
conversion to_int(const std::string& text, int& value);

// The adapter's exchange values as the commands take them: the exchange's
// members of the settings model, each set only when given.
using adapter_values = adapter_settings;

// Obtains the values that apply to `exchange`, in their fixed order. With no
// exchange (code 0) only the rows shared by all exchanges but Uniswap apply.
// `rest_question` is the command's question for the EG REST address.
adapter_values collect_adapter_values(const answers& in, kovrin::Exchange exchange,
                                      const std::string& rest_question);

// Sets each given value under its configuration key.
void store_adapter_values(nlohmann::json& j, const adapter_values& values);

// The answers that both commands take and show alike; empty (code 0 for the
// exchange) means not given.
struct shared_answers {
    std::string comment;
    std::string dashboard;
    std::string core;
    std::string letter;
    kovrin::Exchange exchange = static_cast<kovrin::Exchange>(0);
    adapter_values values;
};

// The settings the answers give: the shared answers and the adapter's values,
// the port when above 0, the log period when not negative, the unit ID when
// above 0; what was not given stays unset.
adapter_settings given_settings(const shared_answers& a, int port, int log, int unit_id);

// Whether the answers create an instance or change one; a change may leave a
// value out, which keeps the stored one.
enum class purpose { create, change };

// Each take_ function below fills its value and returns true, or shows the
// refusal (refuse()) and returns false.

// The base port: 443 for a dashboard, which refuses a --port; otherwise
// --port or the answer, in 45001..50000 and not the port of an instance other
// than `id`. For a change an empty answer, or a port below 1, is no change.
bool take_port(const answers& in, kovrin::application kind, const std::string& id, purpose p,
               int& port);

// The unit ID (not for a dashboard): --unit-id or the answer to `question`,
// a number; an empty answer leaves `unit_id` as it is.
bool take_unit_id(const answers& in, kovrin::application kind, const std::string& question,
                  int& unit_id);

// The log preservation period: --log or the answer to `question`, a number.
// Empty means 0 for a creation, which refuses a negative period, and -1 (no
// change) for a change.
bool take_log(const answers& in, purpose p, const std::string& question, int& log);

// The comment, then (not for a dashboard) the dashboard address, each checked
// by its input rule.
bool take_comment_and_dashboard(const answers& in, kovrin::application kind,
                                const std::string& comment_question,
                                const std::string& dashboard_question, shared_answers& a);

// An adapter's core address and symbol letter (both or neither), its exchange
// and the exchange's values. A creation asks the letter only after a core
// address and requires a known exchange; a change asks the letter always and
// takes an empty exchange as no change.
bool take_adapter(const answers& in, purpose p, const std::string& core_question,
                  const std::string& rest_question, shared_answers& a);

// Appends the row {label, value} when `shown`.
void add_row(std::vector<dialogue::row>& rows, bool shown, const char* label,
             const std::string& value);
// Appends the row {label, value} when the value is given.
void add_row(std::vector<dialogue::row>& rows, const char* label,
             const std::optional<std::string>& value);
// The rows from the comment to the symbol account, each when given.
void add_shared_rows(std::vector<dialogue::row>& rows, const shared_answers& a);
// The rows of the exchange credentials (masked) and the blockchain values
// (the wallet key masked), each when given.
void add_credential_rows(std::vector<dialogue::row>& rows, const adapter_values& v);

}  // namespace kovrin::instances
