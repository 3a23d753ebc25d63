// Text exposition format, version 0.0.4 (layout: qov_stats/stats.h).
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>
#include <new>

#include "internal.h"

namespace {

// HELP text: backslash and newline escaped. Label values: also '"'.
void put_escaped(std::string &out, const std::string &s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// NaN and the infinities are written as the format's own tokens; finite values go through to_chars
// without a precision, which gives the shortest digits that read back exactly.
void put_double(std::string &out, double v) {
  if (isnan(v)) {
    out += "NaN";
  } else if (isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    // Shortest digits that read back exactly; plain notation in the usual
    // range, so that bucket bounds read as written ("0.0001", "10000").
    double a = fabs(v);
    // For example, 0.00005 goes to scientific form, 0.0001 stays fixed as "0.0001", and zero takes
    // the fixed branch and prints "0".
    auto fmt = a != 0 && (a < 1e-4 || a >= 1e21) ? std::chars_format::scientific
                                                  : std::chars_format::fixed;
    char buf[400];  // fixed form of values just below 1e21, with room
    auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
    out.append(buf, r.ptr);
  }
}

// "{l1="v1",...,le="b"}"; nothing at all when there is no pair.
void put_labels(std::string &out, const qov_stats_metric &m, const qov_stats_child &c,
                const char *le) {
  // A child with no labels and no "le" gets no braces at all, e.g. "tst_value 42".
  if (m.labels.empty() && !le) return;
  out += '{';
  for (size_t i = 0; i < m.labels.size(); i++) {
    if (i) out += ',';
    out += m.labels[i];
    out += "=\"";
    put_escaped(out, c.values[i], true);
    out += '"';
  }
  if (le) {
    // The comma before "le" is needed only when user labels came first.
    if (!m.labels.empty()) out += ',';
    out += "le=\"";
    out += le;
    out += '"';
  }
  out += '}';
}

void put_histogram(std::string &out, const qov_stats_metric &m, const qov_stats_child &c) {
  // Read every bucket once, so the +Inf bucket and _count agree (I2).
  uint64_t cum = 0;
  // Buckets are stored per bucket, so cum turns them into cumulative counts: with bounds {1, 5}
  // and stored counts {2, 1, 0}, this writes le="1" 2, le="5" 3, le="+Inf" 3, and _count 3.
  for (size_t i = 0; i <= m.bounds.size(); i++) {
    cum += c.buckets[i].load(std::memory_order_relaxed);
    std::string le;
    if (i < m.bounds.size()) {
      put_double(le, m.bounds[i]);
    } else {
      le = "+Inf";
    }
    out += m.name;
    out += "_bucket";
    put_labels(out, m, c, le.c_str());
    out += ' ';
    out += std::to_string(cum);
    out += '\n';
  }
  out += m.name;
  out += "_sum";
  put_labels(out, m, c, nullptr);
  out += ' ';
  // The sum is read separately from the buckets, so an observe that races the render may be in one
  // but not the other.
  put_double(out, c.value.load(std::memory_order_relaxed));
  out += '\n';
  out += m.name;
  out += "_count";
  put_labels(out, m, c, nullptr);
  out += ' ';
  out += std::to_string(cum);
  out += '\n';
}

void put_metric(std::string &out, qov_stats_metric &m) {
  static const char *const kinds[] = {"", "counter", "gauge", "histogram"};
  out += "# HELP ";
  out += m.name;
  out += ' ';
  put_escaped(out, m.help, false);
  out += "\n# TYPE ";
  out += m.name;
  out += ' ';
  out += kinds[m.kind];
  out += '\n';
  // m.mu keeps qov_stats_metric_child from growing the children vector during the walk; the values
  // themselves are read lock-free.
  std::lock_guard<std::mutex> g(m.mu);
  for (const auto &c : m.children) {
    if (m.kind == QOV_STATS_HISTOGRAM) {
      put_histogram(out, m, *c);
      continue;
    }
    out += m.name;
    put_labels(out, m, *c, nullptr);
    out += ' ';
    put_double(out, c->value.load(std::memory_order_relaxed));
    out += '\n';
  }
}

}  // namespace

int qov_stats_render(qov_stats_registry *reg, char **text, size_t *len) {
  std::string out;
  try {
    // core->mu is held for the whole render, then each m.mu inside it, so families cannot be added
    // or destroyed mid-render.
    std::lock_guard<std::mutex> g(reg->core->mu);
    for (const auto &m : reg->core->metrics) put_metric(out, *m);
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  }
  // The copy includes the terminating NUL but *len excludes it; the caller releases the text with
  // free().
  char *buf = static_cast<char *>(malloc(out.size() + 1));
  if (!buf) return -ENOMEM;
  memcpy(buf, out.data(), out.size() + 1);
  *text = buf;
  *len = out.size();
  return 0;
}
