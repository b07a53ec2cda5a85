#include "brel-error-set/traced.h"

namespace brel_error_set {

std::string RawAddress::to_hex() const {
  std::string s;
  s.reserve(97);
  debug::hex(s, hash);
  s += '-';
  debug::hex(s, context);
  return s;
}

// `expected_parent` is the directory whose children were walked, `actual_parent` the parent
// the node records: "Node <node> has parent <actual> but was reached as a child of <expected>".
void InvalidNodeHierarchy::display(std::string& out) const {
  fmt::format_to(std::back_inserter(out), "Node {} has parent {} but was reached as a child of {}", node,
                 actual_parent, expected_parent);
}

void AddressNotFound::display(std::string& out) const {
  out += "Address not found: ";
  out += address.to_hex();
}

void AddressNotFound::debug(std::string& out, bool alternate) const {
  debug::Tuple(out, alternate, name).raw(address.to_hex()).finish();
}

void PayloadNotFound::display(std::string& out) const {
  out += "Payload not found: ";
  debug::hex(out, hash);
}

void PayloadNotFound::debug(std::string& out, bool alternate) const {
  debug::Tuple(out, alternate, name).raw(debug::hex(hash)).finish();
}

}  // namespace brel_error_set
