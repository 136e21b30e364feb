#include "platform/linux/desktop/defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/linux/unique_fd.h"

namespace korvane::desktop {

namespace {

// Where a write of `file` goes: the file itself, or the regular file that a symbolic link there leads to
// (the link stays). None, with the reason, when the link leads nowhere or to anything but a regular file,
// or `file` is something else than a file: it is never replaced by one.
std::optional<std::string> WriteTarget(const std::string& file, std::string& why) {
  struct stat seen {};
  if (::lstat(file.c_str(), &seen) != 0) {
    if (errno == ENOENT) return file;  // a new file
    why = std::strerror(errno);
    return std::nullopt;
  }
  if (S_ISREG(seen.st_mode)) return file;
  if (!S_ISLNK(seen.st_mode)) {
    why = "it is not a regular file";
    return std::nullopt;
  }
  char* resolved = ::realpath(file.c_str(), nullptr);
  if (!resolved) {
    why = "it is a symbolic link that leads to no file: " + std::string(std::strerror(errno));
    return std::nullopt;
  }
  std::string target(resolved);
  std::free(resolved);
  struct stat reached {};
  if (::stat(target.c_str(), &reached) != 0 || !S_ISREG(reached.st_mode)) {
    why = "it is a symbolic link to " + target + ", which is not a regular file";
    return std::nullopt;
  }
  return target;
}

// --- The INI dialect of QSettings, for the values Korvane keeps ---------------------------------------

struct FileText {
  std::vector<std::string> lines;  // without their newlines; a '\r' before one stays in the line
  bool endsWithNewline = true;
  bool exists = false;
  int error = 0;  // errno of a file that exists but cannot be read
};

FileText ReadLines(const std::string& path) {
  FileText text;
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno != ENOENT && errno != ENOTDIR) text.error = errno;  // else: there is no such file
    return text;
  }
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0) text.error = errno;
      break;
    }
  }
  text.exists = text.error == 0;
  if (!text.exists) return text;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = bytes.find('\n', at);
    if (end == std::string::npos) {
      text.lines.push_back(bytes.substr(at));
      text.endsWithNewline = false;
      break;
    }
    text.lines.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  return text;
}

std::string Trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// The section a header line opens, or none when the line is no header.
std::optional<std::string> SectionOf(const std::string& line) {
  const std::string t = Trimmed(line);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return std::nullopt;
  return t.substr(1, t.size() - 2);
}

bool IsTopLevel(const std::optional<std::string>& section) { return !section || *section == "General"; }

// The key and the raw value of a "key=value" line; none for comments, blanks and other lines.
std::optional<std::pair<std::string, std::string>> EntryOf(const std::string& line) {
  const std::string t = Trimmed(line);
  if (t.empty() || t[0] == ';' || t[0] == '#' || t[0] == '[') return std::nullopt;
  const std::size_t equals = t.find('=');
  if (equals == std::string::npos) return std::nullopt;
  return std::make_pair(Trimmed(t.substr(0, equals)), Trimmed(t.substr(equals + 1)));
}

void AppendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

bool IsUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    unsigned code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, code = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= s.size()) return false;  // cut short
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      code = (code << 6) | (cc & 0x3F);
    }
    const unsigned least[] = {0, 0x80, 0x800, 0x10000};
    if (code < least[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// The one text a stored value holds: QSettings' quoting and escapes undone. None for a list (a comma
// outside quotes), a typed value ("@Variant(...)" and the like), or bytes that are not UTF-8.
std::optional<std::string> Decoded(const std::string& raw) {
  std::string value = raw;
  if (value.rfind("@@", 0) == 0) {
    value.erase(0, 1);
  } else if (!value.empty() && value[0] == '@') {
    return std::nullopt;
  }
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      return std::nullopt;
    } else if (c == '\\' && i + 1 < value.size()) {
      const char e = value[++i];
      switch (e) {
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'v':
          out += '\v';
          break;
        case 'x': {
          unsigned code = 0;
          std::size_t digits = 0;
          while (digits < 4 && i + 1 < value.size() && std::isxdigit(static_cast<unsigned char>(value[i + 1]))) {
            const char h = value[++i];
            code = code * 16 +
                   static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (h | 0x20) - 'a' + 10);
            ++digits;
          }
          AppendUtf8(out, code);
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            unsigned code = static_cast<unsigned>(e - '0');
            for (int k = 0; k < 2 && i + 1 < value.size() && value[i + 1] >= '0' && value[i + 1] <= '7'; ++k)
              code = code * 8 + static_cast<unsigned>(value[++i] - '0');
            AppendUtf8(out, code);
          } else {
            out += e;  // \" \' \\ \? and anything else stand for themselves
          }
      }
    } else {
      out += c;
    }
  }
  if (!IsUtf8(out)) return std::nullopt;
  return out;
}

// A text as QSettings would store it: quoted when commas, semicolons, equals signs or outer spaces would
// otherwise change how it reads, with backslash escapes for quotes, backslashes and control characters.
std::string Encoded(const std::string& text) {
  std::string body;
  bool quote = !text.empty() && (text.front() == ' ' || text.back() == ' ' || text.front() == '\t');
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      body += '\\';
      body += c;
    } else if (c == '\n') {
      body += "\\n";
    } else if (c == '\r') {
      body += "\\r";
    } else if (c == '\t') {
      body += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", u);
      body += octal;
    } else {
      if (c == ',' || c == ';' || c == '=' || c == '#') quote = true;
      body += c;
    }
  }
  // Appended piece by piece: GCC 12 misreads an insert at the front as an overlapping copy at -O3.
  std::string stored;
  stored.reserve(body.size() + 3);
  if (quote) stored += '"';
  if (!text.empty() && text[0] == '@') stored += '@';
  stored += body;
  if (quote) stored += '"';
  return stored;
}

std::string ErrnoText(int error) { return std::strerror(error); }

}  // namespace

QString QtDefaults::DefaultsPath() {
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
  return base + QStringLiteral("/Korvane/Korvane.conf");
}

QtDefaults::QtDefaults(platform::Log* log) : QtDefaults(DefaultsPath(), log) {}

QtDefaults::QtDefaults(const QString& path, platform::Log* log) : path_(path), log_(log) {
  const FileText text = ReadLines(QFile::encodeName(path_).toStdString());
  if (text.error && log_) {
    log_->line("Korvane cannot read its settings from " + path_.toStdString() + ": " + ErrnoText(text.error));
  }
  std::optional<std::string> section;
  for (const std::string& line : text.lines) {
    if (auto header = SectionOf(line)) {
      section = header;
    } else if (auto entry = EntryOf(line); entry && IsTopLevel(section)) {
      stored_[entry->first] = entry->second;  // the last line of a key counts, as with QSettings
    }
  }
}

std::int64_t QtDefaults::integerForKey(const std::string& key) {
  const std::optional<std::string> text = stringForKey(key);
  if (!text || text->empty()) return 0;
  std::int64_t value = 0;
  const char* begin = text->data();
  const char* end = begin + text->size();
  if (*begin == '+') ++begin;
  const auto [at, error] = std::from_chars(begin, end, value, 10);
  return error == std::errc() && at == end ? value : 0;
}

void QtDefaults::setInteger(std::int64_t value, const std::string& key) { store(key, std::to_string(value)); }

std::optional<std::string> QtDefaults::stringForKey(const std::string& key) {
  if (auto it = pending_.find(key); it != pending_.end()) return Decoded(it->second);
  if (auto it = stored_.find(key); it != stored_.end()) return Decoded(it->second);
  return std::nullopt;
}

void QtDefaults::setString(const std::string& value, const std::string& key) { store(key, Encoded(value)); }

void QtDefaults::store(const std::string& key, const std::string& encoded) {
  pending_[key] = encoded;
  // The file as it is now (someone may have edited it), with only our keys' lines changed.
  const std::string file = QFile::encodeName(path_).toStdString();
  FileText text = ReadLines(file);
  std::string why;
  if (text.error) {
    why = "cannot read it: " + ErrnoText(text.error);
  } else {
    std::map<std::string, std::string> left = pending_;
    std::optional<std::string> section;
    std::optional<std::size_t> lastTopLevel;  // the last line of the top level or of [General]
    for (std::size_t i = 0; i < text.lines.size(); ++i) {
      if (auto header = SectionOf(text.lines[i])) {
        section = header;
        if (*header == "General") lastTopLevel = i;
        continue;
      }
      if (!IsTopLevel(section)) continue;
      if (!Trimmed(text.lines[i]).empty()) lastTopLevel = i;
      auto entry = EntryOf(text.lines[i]);
      if (!entry) continue;
      if (auto it = pending_.find(entry->first); it != pending_.end()) {
        text.lines[i] = entry->first + '=' + it->second;
        left.erase(entry->first);
      }
    }
    std::vector<std::string> added;
    for (const auto& [name, value] : left) added.push_back(name + '=' + value);
    if (!added.empty()) {
      if (lastTopLevel) {
        text.lines.insert(text.lines.begin() + static_cast<std::ptrdiff_t>(*lastTopLevel + 1), added.begin(),
                          added.end());
      } else {
        // Nothing at the top level yet: a [General] section first, as QSettings writes it.
        added.insert(added.begin(), "[General]");
        if (!text.lines.empty()) added.push_back("");
        text.lines.insert(text.lines.begin(), added.begin(), added.end());
      }
    }
    if (write(text.lines, text.endsWithNewline || !text.exists, why)) {
      for (const auto& [name, value] : pending_) stored_[name] = value;
      pending_.clear();
      failureLogged_ = false;
      return;
    }
  }
  if (!failureLogged_ && log_) {
    log_->line("Korvane cannot save its settings to " + path_.toStdString() + ": " + why);
  }
  failureLogged_ = true;  // kept in memory meanwhile, and written with the next write that succeeds
}

bool QtDefaults::write(const std::vector<std::string>& lines, bool endsWithNewline, std::string& why) const {
  const std::string file = QFile::encodeName(path_).toStdString();
  const std::string directory = file.substr(0, file.rfind('/'));
  // The directories first, one by one, so that the reason names the step that failed.
  for (std::size_t at = 1; at <= directory.size(); ++at) {
    if (at != directory.size() && directory[at] != '/') continue;
    const std::string part = directory.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      why = "cannot create " + part + ": " + ErrnoText(errno);
      return false;
    }
  }
  const std::optional<std::string> target = WriteTarget(file, why);
  if (!target) return false;
  std::string bytes;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    bytes += lines[i];
    if (i + 1 < lines.size() || endsWithNewline) bytes += '\n';
  }
  // A new file beside the old one, renamed over it: a crash or a full disk never leaves half a file.
  std::string temporary = *target + ".XXXXXX";
  platform::UniqueFd fd(::mkstemp(temporary.data()));  // mode 0600
  if (!fd.valid()) {
    why = ErrnoText(errno);
    return false;
  }
  // The old file's mode, but never writable by others: what they could write, Korvane would read.
  struct stat old {};
  if (::stat(target->c_str(), &old) == 0 && ::fchmod(fd.get(), old.st_mode & 07777 & ~mode_t{S_IWGRP | S_IWOTH}) != 0) {
    why = "cannot set the mode of " + temporary + ": " + ErrnoText(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  std::size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!error && ::fsync(fd.get()) != 0) error = errno;
  if (::close(fd.release()) != 0 && !error) error = errno;  // a late write error shows here
  if (!error && ::rename(temporary.c_str(), target->c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temporary.c_str());
    why = ErrnoText(error);
    return false;
  }
  return true;
}

}  // namespace korvane::desktop
