#pragma once
// Which of many keys stand in a text as whole words, all keys at once: what searching the text with
// "\bKEY\b" for every key would find, in one pass over the text.
//
// A key stands in a text as a whole word where, at each of its ends, exactly one of the two characters
// meeting there is a word character (a letter or digit of any script, or "_", as "\w" reads it), the
// start and the end of the text counting as characters of neither kind. The comparison is exact.
//
// Cut a text into runs of word characters and runs of other characters: a key stands there exactly when
// it is a sequence of whole consecutive runs of the text (with a word run at a text end it touches). So
// the keys are kept in a tree keyed by run, and a search walks the tree from every run of the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv {

//! True for the characters "\w" matches: letters and digits of any script, and "_".
bool is_word_char(char32_t c);

class WholeWordIndex {
public:
    //! Files `key` under `id`. A key may be filed under several ids.
    void add(std::string_view key, size_t id);
    //! The ids of the keys that stand in `text` as whole words, each once, in ascending order.
    std::vector<size_t> find(std::string_view text) const;

private:
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    struct Node {
        std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> next; // run -> node
        std::vector<size_t> ids;                                                   // the keys that end here
    };
    std::vector<Node> nodes_{1};    // nodes_[0] is the root
    std::vector<size_t> empty_ids_; // ids of the empty key
};

} // namespace qv
