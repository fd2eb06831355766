// The JSON Schemas of the commands' outputs, made from the catalogue: a
// field's type, whether it may be absent or negative, its categories and its
// extra keywords give its schema; a record is an object with exactly its JSON
// fields, every one required (an absent value is null, never left out).
#include <cstdint>
#include <string>
#include <vector>

#include "report/catalogue.h"
#include "report/docs/documents.h"
#include "report/envelope.h"

namespace zerin_report::docs {
namespace {

constexpr std::string_view kBase = "https://zerin-profile.invalid/schemas/";

Json record_schema(const std::vector<FieldInfo>& fields);

// Returns the JSON type, with null beside it when the value may be absent.
Json typed(std::string_view type, bool optional) {
  return optional ? Json::array({type, "null"}) : Json(type);
}

Json value_schema(const FieldInfo& field) {
  Json schema = Json::object();
  if (!field.meaning.empty()) {
    schema["description"] = field.meaning;
  }
  switch (field.type) {
    case Type::Int:
    case Type::Float:
      schema["type"] = typed(field.type == Type::Int ? "integer" : "number", field.optional);
      if (!field.negative) {
        schema["minimum"] = 0;
      }
      break;
    case Type::Uint32:
      schema["type"] = typed("integer", field.optional);
      schema["minimum"] = 0;
      schema["maximum"] = std::uint64_t{UINT32_MAX};
      break;
    case Type::Bool:
      schema["type"] = typed("boolean", field.optional);
      break;
    case Type::Category:
    case Type::Text:
      if (field.categories.empty()) {
        schema["type"] = typed("string", field.optional);
      } else {
        Json choices(field.categories);
        if (field.optional) {
          choices.push_back(nullptr);
        }
        schema["enum"] = std::move(choices);
      }
      break;
    case Type::Nested:
    case Type::Pairs:
      if (field.nested.empty()) {
        break;  // its extra keywords are its whole schema
      }
      if (field.list) {
        schema["type"] = typed("array", field.optional);
        schema["items"] = record_schema(field.nested);
      } else {
        schema.update(record_schema(field.nested));
        schema["type"] = typed("object", field.optional);
      }
      break;
  }
  if (!field.schema.empty()) {
    schema.update(Json::parse(field.schema));
  }
  return schema;
}

// The properties and the required names of the fields in JSON.
void add_properties(Json& record, const std::vector<FieldInfo>& fields) {
  for (const FieldInfo& field : fields) {
    if (!field.name.empty() && field.views.json) {
      record["required"].push_back(field.name);
      record["properties"][field.name] = value_schema(field);
    }
  }
}

Json record_schema(const std::vector<FieldInfo>& fields) {
  Json record{{"type", "object"},
              {"required", Json::array()},
              {"additionalProperties", false},
              {"properties", Json::object()}};
  add_properties(record, fields);
  return record;
}

// The name in common.schema.json of the definition of an envelope member.
std::string envelope_definition(const FieldInfo& field, bool placed) {
  if (field.name == "input") {
    return placed ? "placed_input" : "file_input";
  }
  return field.name;
}

// A command's output: the envelope's members, which refer to their shared
// definitions, then its results.
Json output_schema(const std::vector<FieldInfo>& results, bool placed) {
  Json record = record_schema({});
  for (const FieldInfo& field : infos(envelope_fields(placed))) {
    record["required"].push_back(field.name);
    record["properties"][field.name] = {
        {"$ref", "common.schema.json#/$defs/" + envelope_definition(field, placed)}};
  }
  add_properties(record, results);
  return record;
}

Json common_schema() {
  Json definitions = Json::object();
  for (const bool placed : {true, false}) {
    for (const FieldInfo& field : infos(envelope_fields(placed))) {
      definitions[envelope_definition(field, placed)] = value_schema(field);
    }
  }
  return {{"$schema", "https://json-schema.org/draft/2020-12/schema"},
          {"$id", std::string(kBase) + "common.schema.json"},
          {"title", "Shared parts of zerin-profile JSON outputs: the envelope"},
          {"$defs", std::move(definitions)}};
}

Json command_schema(const CommandLayout& command) {
  const std::string title = "zerin-profile " + command.command + " --format json" +
                            (command.command == "calibrate" ? ", and its database file" : "");
  Json schema{{"$schema", "https://json-schema.org/draft/2020-12/schema"},
              {"$id", std::string(kBase) + command.command + ".schema.json"},
              {"title", title}};
  if (command.variants.size() == 1) {
    schema.update(output_schema(command.variants.front(), command.placed));
  } else {
    // One layout per variant; an output with no rows may match several.
    Json variants = Json::array();
    for (const std::vector<FieldInfo>& variant : command.variants) {
      variants.push_back(output_schema(variant, command.placed));
    }
    schema["anyOf"] = std::move(variants);
  }
  return schema;
}

}  // namespace

std::vector<Document> schema_documents() {
  std::vector<Document> documents{
      {"docs/schemas/common.schema.json", common_schema().dump(2) + "\n"}};
  for (const CommandLayout& command : command_layouts()) {
    documents.push_back({"docs/schemas/" + command.command + ".schema.json",
                         command_schema(command).dump(2) + "\n"});
  }
  return documents;
}

}  // namespace zerin_report::docs
