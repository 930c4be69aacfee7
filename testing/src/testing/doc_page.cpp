#include "testing/doc_page.hpp"

#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>

#include "testing/env.hpp"

namespace zorvik::testing {

namespace {

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// A word without the brackets, quotes and punctuation around it.
std::string bare(std::string w) {
  const std::string edge = "[](){}`'\",.;:";
  while (!w.empty() && edge.find(w.front()) != std::string::npos) w.erase(w.begin());
  while (!w.empty() && edge.find(w.back()) != std::string::npos) w.pop_back();
  if (auto eq = w.find('='); eq != std::string::npos) w.resize(eq);
  return w;
}

bool is_option(const std::string& w) {
  static const std::regex option("^(-[a-zA-Z]|--[a-z][a-z0-9-]*)$");
  return std::regex_match(w, option);
}

void add_options(const std::string& text, std::set<std::string>& out) {
  for (const auto& w : split_words(text))
    if (auto b = bare(w); is_option(b)) out.insert(b);
}

// The section's lines under "## <title>" up to the next heading of that level.
std::vector<std::string> section(const std::vector<std::string>& lines, const std::string& title) {
  std::vector<std::string> out;
  bool in = false;
  for (const auto& l : lines) {
    if (l.starts_with("## ")) {
      in = l == "## " + title;
      continue;
    }
    if (in) out.push_back(l);
  }
  return out;
}

std::string first_cell(const std::string& row) {
  auto end = row.find('|', 1);
  return row.substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

bool table_row(const std::string& l) {
  return l.starts_with("|") && !l.starts_with("|---") && !l.starts_with("| ---");
}

// The read-only data of an ELF64 file, where its string literals are (the
// whole file when it is not one).
std::string rodata(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  auto read_at = [&](std::uint64_t offset, std::size_t size) {
    std::string out(size, '\0');
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(out.data(), static_cast<std::streamsize>(size));
    if (static_cast<std::size_t>(in.gcount()) != size) out.clear();
    return out;
  };
  auto number = [](const std::string& bytes, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return v;
  };
  const std::string header = read_at(0, 64);
  if (header.size() != 64 ||
      header.compare(0, 4,
                     "\x7f"
                     "ELF") != 0 ||
      header[4] != 2)
    return read_all(file);
  const std::uint64_t shoff = number(header, 0x28, 8);
  const std::size_t shentsize = number(header, 0x3A, 2), shnum = number(header, 0x3C, 2),
                    shstrndx = number(header, 0x3E, 2);
  const std::string sections = read_at(shoff, shentsize * shnum);
  if (sections.empty() || shstrndx >= shnum) return read_all(file);
  auto field = [&](std::size_t index, std::size_t at, std::size_t width) {
    return number(sections, index * shentsize + at, width);
  };
  const std::string names = read_at(field(shstrndx, 24, 8), field(shstrndx, 32, 8));
  std::string out;
  for (std::size_t i = 0; i < shnum; ++i) {
    const std::size_t name = field(i, 0, 4);
    if (name < names.size() && std::string_view(names.c_str() + name) == ".rodata")
      out += read_at(field(i, 24, 8), field(i, 32, 8));
  }
  return out;
}

std::vector<std::filesystem::path> program_files(const std::filesystem::path& program) {
  std::vector<std::filesystem::path> files{program};
  auto ldd = run_process({.args = {"/usr/bin/ldd", program.string()}});
  const std::string build = bin_path("").parent_path().parent_path().string();
  std::istringstream in(ldd.out);
  for (std::string line; std::getline(in, line);) {
    auto arrow = line.find("=> ");
    if (arrow == std::string::npos) continue;
    std::string path = line.substr(arrow + 3);
    path = path.substr(0, path.find(" ("));
    if (path.starts_with(build + "/")) files.emplace_back(path);
  }
  return files;
}

}  // namespace

DocPage parse_doc_page(const std::string& text, const std::string& program) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  DocPage page;
  for (const auto& l : section(lines, "Commands")) {
    if (!l.starts_with("    " + program + " ") && l != "    " + program) continue;
    add_options(l, page.options);
    std::string rest = l.substr(4 + program.size());
    for (std::size_t start = 0;;) {
      auto bar = rest.find(" | ", start);
      auto words = split_words(rest.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (!words.empty()) {
        const char c = words.front().front();
        page.commands.insert(c == '-' || c == '[' || c == '<' ? std::string() : words.front());
      }
      if (bar == std::string::npos) break;
      start = bar + 3;
    }
  }
  // Backticked spans anywhere name options too: those of the program, a
  // command of it, or an option alone (not another tool's, `cmake --install`).
  static const std::regex span("`([^`]+)`");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), span); it != std::sregex_iterator(); ++it) {
    const std::string inner = (*it)[1].str();
    const auto words = split_words(inner);
    if (words.empty()) continue;
    const std::string first = bare(words.front());
    if (first == program || page.commands.contains(first) || is_option(first)) add_options(inner, page.options);
  }
  static const std::regex env_name("`([A-Z][A-Z0-9_]*)`");
  for (const auto& l : section(lines, "Environment")) {
    if (!table_row(l)) continue;
    const std::string cell = first_cell(l);
    for (auto it = std::sregex_iterator(cell.begin(), cell.end(), env_name); it != std::sregex_iterator(); ++it)
      page.environment.insert((*it)[1].str());
  }
  static const std::regex number("[0-9]+");
  for (const auto& l : section(lines, "Exit statuses")) {
    if (!table_row(l)) continue;
    const std::string cell = first_cell(l);
    for (auto it = std::sregex_iterator(cell.begin(), cell.end(), number); it != std::sregex_iterator(); ++it)
      page.exit_statuses.insert(std::stoi((*it)[0].str()));
  }
  return page;
}

DocPage read_doc_page(const std::filesystem::path& page, const std::string& program) {
  return parse_doc_page(read_all(page), program);
}

template <class T>
std::vector<std::string> compare_names(const std::string& what, const std::set<T>& page, const std::set<T>& program) {
  auto show = [](const T& v) {
    std::ostringstream o;
    o << '"' << v << '"';
    return o.str();
  };
  std::vector<std::string> out;
  for (const auto& v : page)
    if (!program.contains(v)) out.push_back(what + " " + show(v) + " is not in the program");
  for (const auto& v : program)
    if (!page.contains(v)) out.push_back(what + " " + show(v) + " is not on the page");
  return out;
}

template std::vector<std::string> compare_names(const std::string&, const std::set<std::string>&,
                                                const std::set<std::string>&);
template std::vector<std::string> compare_names(const std::string&, const std::set<int>&, const std::set<int>&);

std::vector<std::string> environment_problems(const std::set<std::string>& page, const std::filesystem::path& program,
                                              const std::set<std::string>& not_variables) {
  auto name_char = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
  std::vector<std::string> texts;
  std::set<std::string> names;
  for (const auto& file : program_files(program)) {
    const std::string& bytes = texts.emplace_back(rodata(file));
    for (std::size_t at = bytes.find("ZORVIK_"); at != std::string::npos; at = bytes.find("ZORVIK_", at + 1)) {
      // A name starts a string: what stands before it is no name character.
      if (at > 0 && name_char(bytes[at - 1])) continue;
      std::size_t end = at + 7;
      while (end < bytes.size() && name_char(bytes[end])) ++end;
      std::string n = bytes.substr(at, end - at);
      while (!n.empty() && n.back() == '_') n.pop_back();
      if (n.size() > 7 && !not_variables.contains(n)) names.insert(std::move(n));
    }
  }
  std::vector<std::string> out;
  for (const auto& n : page) {
    bool held = false;
    for (const auto& t : texts) held = held || t.find(n) != std::string::npos;
    if (!held) out.push_back("environment variable \"" + n + "\" is not in the program");
  }
  for (const auto& n : names)
    if (!page.contains(n)) out.push_back("environment variable \"" + n + "\" is not on the page");
  return out;
}

}  // namespace zorvik::testing
