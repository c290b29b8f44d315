// The bind glue every web view backend shares: page stub, envelope, checks, reply.
#include "bind_glue.h"

#include <nlohmann/json.hpp>

namespace webview::glue {

using nlohmann::json;

std::string stubScript(const std::string& name, const std::string& postExpression) {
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

bool decodeArguments(const std::string& paramsJson, std::size_t paramCount,
                     std::vector<std::string>& out, std::string& error) {
  const json params = json::parse(paramsJson, nullptr, false);
  if (params.is_discarded() || !params.is_array()) {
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

static void settle(const Reply& reply, const std::string& id, bool ok, const json& value) {
  reply("window.__svBridge&&window.__svBridge.settle(" + json(id).dump() + "," +
        (ok ? "true" : "false") + "," + value.dump() + ")");
}

void onMessage(const Table& table, const std::string& envelope, const Reply& reply) {
  const json message = json::parse(envelope, nullptr, false);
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
  const std::string paramsJson = params == message.end() ? "null" : params->dump();
  if (!decodeArguments(paramsJson, binding->second.paramCount, args, error)) {
    settle(reply, id->get<std::string>(), false, error);
    return;
  }
  binding->second.fn(args);
  settle(reply, id->get<std::string>(), true, nullptr);
}

}  // namespace webview::glue
