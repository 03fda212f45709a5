// The text list of the platform: ordered lines, joined with CR LF.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class TStringList {
 public:
  TStringList() = default;
  explicit TStringList(std::vector<std::string> lines) : lines_(std::move(lines)) {}

  int Count() const { return static_cast<int>(lines_.size()); }
  bool Empty() const { return lines_.empty(); }
  void Add(std::string line) { lines_.push_back(std::move(line)); }
  void Insert(int index, std::string line) { lines_.insert(lines_.begin() + index, std::move(line)); }
  void Delete(int index) { lines_.erase(lines_.begin() + index); }
  void Clear() { lines_.clear(); }
  void Assign(const TStringList &other) { lines_ = other.lines_; }
  // Throws std::out_of_range("List index out of bounds (i)") outside 0..Count()-1.
  std::string &operator[](int index);
  const std::string &operator[](int index) const;

  // Every line followed by CR LF, the last one too.
  std::string Text() const;
  // Replaces the lines by those of `text` (split at CR LF, LF or CR).
  void SetText(std::string_view text);
  // The first line whose text before its first "=" equals `name` ignoring ASCII case; the text
  // after that "=" (empty when no line matches).
  std::string Value(std::string_view name) const;
  int IndexOf(std::string_view line) const;

  // Replaces the lines by those of a text file (byte-order mark, else the ANSI code page).
  // Throws std::runtime_error when the file cannot be read.
  void LoadFromFile(const std::string &path);

  std::vector<std::string> &lines() { return lines_; }
  const std::vector<std::string> &lines() const { return lines_; }
  auto begin() const { return lines_.begin(); }
  auto end() const { return lines_.end(); }

 private:
  std::vector<std::string> lines_;
};

}  // namespace kv
