#include "platform/rpc/FilterHandshake.h"

#include "platform/rpc/RpcError.h"
#include "platform/rpc/filters/Pc1Filter.h"

namespace ostrel::rpc {

namespace {

std::string listText(const std::vector<FilterDescription>& filters) {
  if (filters.empty()) return "none";
  std::string text;
  for (const auto& f : filters) {
    if (!text.empty()) text += ", ";
    text += f.id;
  }
  return text;
}

const std::string* propertyValue(const FilterProperties& props, const std::string& name) {
  for (const auto& [k, v] : props) {
    if (k == name) return &v;
  }
  return nullptr;
}

}  // namespace

std::vector<FilterDescription> describeFilters(const FilterList& filters) {
  std::vector<FilterDescription> out;
  for (const auto& f : filters) out.push_back({f->id(), f->properties()});
  return out;
}

void packFilterDescriptions(wire::Packer& p, const std::vector<FilterDescription>& filters) {
  p.pack_array(static_cast<std::uint32_t>(filters.size()));
  for (const auto& f : filters) {
    p.pack_array(2);
    wire::packText(p, f.id);
    p.pack_array(static_cast<std::uint32_t>(f.properties.size()));
    for (const auto& [k, v] : f.properties) {
      p.pack_array(2);
      wire::packText(p, k);
      wire::packText(p, v);
    }
  }
}

std::vector<FilterDescription> unpackFilterDescriptions(const msgpack::object& object) {
  std::vector<FilterDescription> out;
  const auto& list = wire::asArray(object, "the filter list");
  for (std::uint32_t i = 0; i < list.size; ++i) {
    const auto& entry = wire::asArray(list.ptr[i], "a filter");
    if (entry.size != 2) throw ProtocolError("Malformed message: a filter needs 2 parts.");
    FilterDescription d;
    d.id = std::string(wire::asText(entry.ptr[0], "a filter id"));
    const auto& props = wire::asArray(entry.ptr[1], "filter properties");
    for (std::uint32_t k = 0; k < props.size; ++k) {
      const auto& kv = wire::asArray(props.ptr[k], "a filter property");
      if (kv.size != 2) throw ProtocolError("Malformed message: a filter property needs 2 parts.");
      d.properties.emplace_back(std::string(wire::asText(kv.ptr[0], "a property name")),
                                std::string(wire::asText(kv.ptr[1], "a property value")));
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::string compareFilterLists(const std::vector<FilterDescription>& server,
                               const std::vector<FilterDescription>& client) {
  bool sameIds = server.size() == client.size();
  for (std::size_t i = 0; sameIds && i < server.size(); ++i) sameIds = server[i].id == client[i].id;
  if (!sameIds) {
    return "The transport filters differ: the server uses " + listText(server) +
           ", the client " + listText(client) + ".";
  }
  for (std::size_t i = 0; i < server.size(); ++i) {
    const auto& s = server[i].properties;
    const auto& c = client[i].properties;
    for (const auto& [name, value] : s) {
      const std::string* theirs = propertyValue(c, name);
      if (theirs == nullptr) {
        return "Filter " + server[i].id + ": the client does not set property " + name + ".";
      }
      if (*theirs != value) {
        return "Filter " + server[i].id + ": property " + name + " is " + value +
               " on the server but " + *theirs + " on the client.";
      }
    }
    for (const auto& [name, value] : c) {
      if (propertyValue(s, name) == nullptr) {
        return "Filter " + server[i].id + ": the server does not know property " + name + ".";
      }
    }
  }
  return {};
}

void setPc1Key(FilterList& filters, const std::string& key) {
  for (auto& f : filters) {
    if (auto* pc1 = dynamic_cast<Pc1Filter*>(f.get())) pc1->setKey(key);
  }
}

bool hasFilter(const FilterList& filters, const std::string& id) {
  for (const auto& f : filters) {
    if (f->id() == id) return true;
  }
  return false;
}

}  // namespace ostrel::rpc
