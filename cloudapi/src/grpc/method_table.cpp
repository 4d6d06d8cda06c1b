/*
 * Builds one table of the service's methods from the compiled-in descriptors and answers searches
 * by path, by name or as the whole list. The first lookup builds it, once even when threads race,
 * and nothing changes it afterwards, so the pointers handed out stay good for the life of the
 * process. An unknown path or name gives null.
 */
#include "grpc/method_table.h"

#include <unordered_map>

#include <google/protobuf/descriptor.h>

#include "quorvalent.pb.h"

namespace qv::grpc {

namespace pb = google::protobuf;

namespace {

// The map keys are views of strings inside `methods` and the values point at its elements, so the
// vector must not grow once the maps are filled.
struct Table {
  std::vector<MethodInfo> methods;
  std::unordered_map<std::string_view, const MethodInfo*> by_path;
  std::unordered_map<std::string_view, const MethodInfo*> by_name;
};

const pb::Message* prototype(const pb::Descriptor* d) {
  return pb::MessageFactory::generated_factory()->GetPrototype(d);
}

const Table& table() {
  static const Table t = [] {
    Table out;
    const pb::ServiceDescriptor* service =
        quorvalent::Empty::descriptor()->file()->FindServiceByName("QuorvalentFileSrv");
    out.methods.reserve(static_cast<std::size_t>(service->method_count()));
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::MethodDescriptor* m = service->method(i);
      MethodInfo info;
      info.name = m->name();
      info.path = std::string(kServicePathPrefix) + m->name();
      info.kind = m->client_streaming() ? MethodKind::ClientStream
                  : m->server_streaming() ? MethodKind::ServerStream
                                          : MethodKind::Unary;
      info.request = prototype(m->input_type());
      info.reply = prototype(m->output_type());
      out.methods.push_back(std::move(info));
    }
    // Needs the finished vector. Returning `out` at most moves its buffer, which leaves the
    // elements' addresses as they are.
    for (const MethodInfo& m : out.methods) {
      out.by_path.emplace(m.path, &m);
      out.by_name.emplace(m.name, &m);
    }
    return out;
  }();
  return t;
}

}  // namespace

const std::vector<MethodInfo>& service_methods() { return table().methods; }

const MethodInfo* find_method_by_path(std::string_view path) {
  const auto& t = table().by_path;
  const auto it = t.find(path);
  return it == t.end() ? nullptr : it->second;
}

const MethodInfo* find_method(std::string_view name) {
  const auto& t = table().by_name;
  const auto it = t.find(name);
  return it == t.end() ? nullptr : it->second;
}

}  // namespace qv::grpc
