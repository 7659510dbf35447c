/*
 * Measures how deeply TOML text nests, without recursion, and reports the first position past the
 * limit. One loop walks the text with a few flags telling whether it is at a line start, in a
 * header, after one or in a key, while a stack remembers the open brackets. The depth of a table
 * header carries over to each key below it, and a key's own depth is the base for the brackets in
 * its value. Every move goes through one step function so that line and column stay right.
 */
#include "toml/nesting.hpp"

#include <vector>

#include "json/strict.hpp"

namespace ostrel::toml {

namespace {

// A single pass over the text: where a string ends and which depth a position lies at are all
// it needs, not whether the TOML is valid (the reader judges that afterwards).
class DepthScan {
public:
    explicit DepthScan(std::string_view text) : text_(text) {}

    // Example: "[a.b]" leaves header_depth_ at 2. In "x.y = [[1]]" below it, x is at 3, y at 4 and
    // the two brackets reach 5 and 6; the closing brackets bring the depth back to 4.
    std::optional<TooDeep> run() {
        while (!found_ && at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '\n') {
                newline();
            } else if (c == '#') {
                while (at_ < text_.size() && text_[at_] != '\n') advance();
                // The newline is left for the next round, which has to reset the line state.
                continue;
            } else if (c == '"' || c == '\'') {
                // A quoted key starts a key just as a bare one does, but dots inside the quotes
                // must not count as separators.
                if (line_start_) begin_key();
                skip_string(c);
                continue;
            } else if (c == ' ' || c == '\t' || c == '\r') {
            } else if (line_start_ && c == '[' && open_.empty()) {
                // With no bracket open, a "[" at a line start is a header; inside an array that
                // spans lines it opens a nested array.
                header_ = true;
                line_start_ = false;
                depth_ = 1;
                if (at_ + 1 < text_.size() && text_[at_ + 1] == '[') advance();
            } else if (header_) {
                if (c == '.') {
                    deeper();
                } else if (c == ']') {
                    header_depth_ = depth_;
                    header_ = false;
                    after_header_ = true;
                }
            } else if (after_header_) {
            } else if (line_start_) {
                begin_key();
                // The character is looked at again, now as part of the key.
                continue;
            } else if ((c == ']' || c == '}') && !open_.empty()) {
                // Returns to the depth before the bracket, dropping what dotted keys inside an
                // inline table had added.
                depth_ = open_.back().outer;
                open_.pop_back();
                in_key_ = false;
            } else if (in_key_) {
                if (c == '.') deeper();
                else if (c == '=') in_key_ = false;
            } else if (c == '[' || c == '{') {
                open_.push_back({c == '{', depth_, depth_ + 1});
                depth_ += 1;
                in_key_ = c == '{';
                if (depth_ > json::kMaxNesting) found_ = TooDeep{line_, column_};
            } else if (c == ',' && !open_.empty()) {
                // The next member starts from the same depth as the first. In "x = {a.b = 1, c =
                // 2}" b reaches 3, and the comma goes back to 2 for c.
                depth_ = open_.back().inner;
                in_key_ = open_.back().table;
            }
            if (!found_) advance();
        }
        return found_;
    }

private:
    struct Open {
        bool table;         // an inline table (its members start with keys), else an array
        std::size_t outer;  // the depth around it
        std::size_t inner;  // the depth of its members
    };

    void advance() {
        if (text_[at_] == '\n') {
            ++line_;
            column_ = 1;
        } else {
            ++column_;
        }
        ++at_;
    }

    void deeper() {
        if (++depth_ > json::kMaxNesting) found_ = TooDeep{line_, column_};
    }

    void begin_key() {
        line_start_ = false;
        in_key_ = true;
        // Starts from the header's depth, not from the previous key's, so sibling keys do not add
        // up.
        depth_ = header_depth_ + 1;
        if (depth_ > json::kMaxNesting) found_ = TooDeep{line_, column_};
    }

    void newline() {
        // Arrays may run over several lines; anything else ends with its line.
        if (!open_.empty()) return;
        line_start_ = true;
        in_key_ = false;
        header_ = false;
        after_header_ = false;
    }

    bool at(std::string_view token) const { return text_.substr(at_, token.size()) == token; }

    // From an opening quote to past the closing one; basic strings honour backslash escapes.
    void skip_string(char quote) {
        const std::string_view triple = quote == '"' ? "\"\"\"" : "'''";
        const bool multi_line = at(triple);
        for (std::size_t i = 0; i < (multi_line ? 3u : 1u); ++i) advance();
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (quote == '"' && c == '\\') {
                // The escaped character is stepped over too, so an escaped quote does not close
                // the string; two single steps keep the line count right if it is a newline.
                advance();
                if (at_ < text_.size()) advance();
                continue;
            }
            if (multi_line ? at(triple) : c == quote) {
                for (std::size_t i = 0; i < (multi_line ? 3u : 1u); ++i) advance();
                return;
            }
            // An unclosed single-line string stops here and leaves the newline to the main loop.
            if (!multi_line && c == '\n') return;
            advance();
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::size_t line_ = 1;
    std::size_t column_ = 1;
    bool line_start_ = true;
    bool in_key_ = false;
    bool header_ = false;
    bool after_header_ = false;
    std::size_t header_depth_ = 0;
    std::size_t depth_ = 0;
    std::vector<Open> open_;
    std::optional<TooDeep> found_;
};

}  // namespace

std::optional<TooDeep> find_too_deep(std::string_view text) { return DepthScan(text).run(); }

}  // namespace ostrel::toml
