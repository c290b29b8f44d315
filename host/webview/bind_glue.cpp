// The bind glue every web view backend shares: page stub, envelope, checks, reply.
#include "bind_glue.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace webview::glue {

using nlohmann::json;

// The first stub to run in a document creates window.__svBridge and later stubs reuse it, so the
// functions share one id counter and one pending table. settle() removes an entry before ending
// its promise, so settling an id twice, or an unknown id, does nothing.
std::string stubScript(const std::string& name, const std::string& postExpression) {
  // dump() yields a quoted, escaped literal, used both as the window property and as the
  // envelope's method.
  const std::string quoted = json(name).dump();
  return "(function(){'use strict';"
         "var b=window.__svBridge;"
         "if(!b){b=window.__svBridge={next:0,pending:{},settle:function(id,ok,value){"
         "var p=b.pending[id];if(!p)return;delete b.pending[id];"
         "if(ok)p.resolve(value);else p.reject(value);}};}"
         "var post=(" + postExpression + ");"
         "window[" + quoted + "]=function(){"
         "var params=Array.prototype.slice.call(arguments);"
         "return new Promise(function(resolve,reject){"
         "var id=String(++b.next);b.pending[id]={resolve:resolve,reject:reject};"
         "try{post(JSON.stringify({id:id,method:" + quoted + ",params:params}));}"
         "catch(e){delete b.pending[id];reject(String(e));}});};"
         "})();";
}

// JSON.stringify writes a lone UTF-16 surrogate (half of a broken emoji) as a \uD8xx-style
// escape that the parser refuses, which would drop the whole call: make it U+FFFD instead.
std::string replaceLoneSurrogates(const std::string& text) {
  auto unitAt = [&text](std::size_t i, unsigned& unit) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
    unit = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      const char c = text[k];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return false;
      unit = unit * 16 + static_cast<unsigned>(digit);
    }
    return true;
  };
  auto high = [](unsigned u) { return u >= 0xD800 && u <= 0xDBFF; };
  auto low = [](unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    unsigned unit = 0, next = 0;
    if (text[i] != '\\') {
      out.push_back(text[i++]);
    } else if (!unitAt(i, unit)) {
      const std::size_t n = std::min<std::size_t>(2, text.size() - i);  // any other escape, whole
      out.append(text, i, n);
      i += n;
    } else if (high(unit) && unitAt(i + 6, next) && low(next)) {
      // A high half directly followed by a low half is one valid character: both six-character
      // escapes are kept.
      out.append(text, i, 12);
      i += 12;
    } else {
      out.append(high(unit) || low(unit) ? "\\ufffd" : text.substr(i, 6));
      i += 6;
    }
  }
  return out;
}

namespace {

// Checks the parsed value itself, one level deep: turning it back into text first would
// recurse once per level of nesting and overflow the stack on a deep enough argument.
bool decodeParsed(const json& params, std::size_t paramCount, std::vector<std::string>& out,
                  std::string& error) {
  if (!params.is_array()) {
    error = "arguments are not a list";
    return false;
  }
  if (params.size() != paramCount) {
    error = "expected " + std::to_string(paramCount) + " arguments, got " +
            std::to_string(params.size());
    return false;
  }
  out.clear();
  for (std::size_t i = 0; i < params.size(); ++i) {
    const json& p = params[i];
    if (p.is_null()) {
      out.emplace_back();
    } else if (p.is_string()) {
      out.push_back(p.get<std::string>());
    } else {
      error = "argument " + std::to_string(i + 1) + " is not a string";
      return false;
    }
  }
  return true;
}

}  // namespace

bool decodeArguments(const std::string& paramsJson, std::size_t paramCount,
                     std::vector<std::string>& out, std::string& error) {
  const json params = json::parse(replaceLoneSurrogates(paramsJson), nullptr, false);
  if (params.is_discarded()) {
    error = "arguments are not a list";
    return false;
  }
  return decodeParsed(params, paramCount, out, error);
}

// The id is quoted here, but value is inserted as it stands, so it must already be JSON text.
std::string settleScript(const Settlement& settlement) {
  return "window.__svBridge&&window.__svBridge.settle(" + json(settlement.id).dump() + "," +
         (settlement.ok ? "true" : "false") + "," + settlement.value + ")";
}

std::string settleArgument(const Settlement& settlement) {
  return "{\"id\":" + json(settlement.id).dump() + ",\"ok\":" + (settlement.ok ? "true" : "false") +
         ",\"value\":" + settlement.value + "}";
}

static void settle(const Settle& to, const std::string& id, bool ok, const json& value) {
  to(Settlement{id, ok, value.dump()});
}

void onMessage(const Table& table, const std::string& envelope, const Settle& reply) {
  const json message = json::parse(replaceLoneSurrogates(envelope), nullptr, false);
  if (message.is_discarded() || !message.is_object()) return;
  const auto id = message.find("id");
  const auto method = message.find("method");
  const auto params = message.find("params");
  if (id == message.end() || !id->is_string() || method == message.end() || !method->is_string())
    return;
  const auto binding = table.find(method->get<std::string>());
  if (binding == table.end()) {
    settle(reply, id->get<std::string>(), false, "unknown function " + method->get<std::string>());
    return;
  }
  std::vector<std::string> args;
  std::string error;
  static const json missing;  // a reference either way: a copy of the value would recurse too
  const json& given = params == message.end() ? missing : *params;
  if (!decodeParsed(given, binding->second.paramCount, args, error)) {
    settle(reply, id->get<std::string>(), false, error);
    return;
  }
  binding->second.fn(args);
  settle(reply, id->get<std::string>(), true, nullptr);
}

}  // namespace webview::glue
