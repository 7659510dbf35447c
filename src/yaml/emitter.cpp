/*
 * Drives yaml-cpp's emitter through function pointers looked up at run time. load() fills one
 * table for the process, and create() needs it before it can construct the library object inside a
 * heap-allocated Storage. The writing methods then pass that object to the matching table entry,
 * and the order of calls shapes the document: formats and tags come before the node they apply to.
 * Errors stay inside the library object until text() asks for them, and the destructor ends the
 * object through the same table.
 */
#include "yaml/emitter.hpp"

#include <yaml-cpp/emitter.h>
#include <yaml-cpp/null.h>

#include "json/try.hpp"

namespace ostrel::yaml {

namespace {

// The members used, as functions taking the object first (Itanium C++ ABI).
struct Functions {
    // References and pointers are passed alike in this ABI, so void* can stand for the emitter,
    // both as the object and as the returned reference. The signatures must match the library's
    // exactly, because a symbol lookup does not check types.
    void (*construct)(void*) = nullptr;
    void (*destroy)(void*) = nullptr;
    void* (*set_local_value)(void*, YAML::EMITTER_MANIP) = nullptr;
    bool (*set_null_format)(void*, YAML::EMITTER_MANIP) = nullptr;
    void* (*write_string)(void*, const std::string&) = nullptr;
    void* (*write_bool)(void*, bool) = nullptr;
    void* (*write_null)(void*, const YAML::_Null&) = nullptr;
    void* (*write_tag)(void*, const YAML::_Tag&) = nullptr;
    const char* (*c_str)(const void*) = nullptr;
    std::size_t (*size)(const void*) = nullptr;
    bool (*good)(const void*) = nullptr;
    std::string (*last_error)(const void*) = nullptr;
};

template <class F>
std::expected<void, shared_library::LoadError> resolve(const shared_library::Library& library, F& field,
                                                       const char* symbol) {
    // F is deduced from the field, so the pointer type asked for is always the one the table
    // declares.
    field = TRY(library.function<F>(symbol));
    return {};
}

std::expected<void, shared_library::LoadError> fill(const shared_library::Library& library, Functions& f) {
    // C1 and D1 are the complete-object constructor and destructor. Neither allocates nor frees
    // the object's own memory, which is why Storage can supply it. The first symbol that cannot be
    // resolved ends the filling with its error.
    TRY(resolve(library, f.construct, "_ZN4YAML7EmitterC1Ev"));
    TRY(resolve(library, f.destroy, "_ZN4YAML7EmitterD1Ev"));
    TRY(resolve(library, f.set_local_value, "_ZN4YAML7Emitter13SetLocalValueENS_13EMITTER_MANIPE"));
    TRY(resolve(library, f.set_null_format, "_ZN4YAML7Emitter13SetNullFormatENS_13EMITTER_MANIPE"));
    TRY(resolve(library, f.write_string,
                "_ZN4YAML7Emitter5WriteERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"));
    TRY(resolve(library, f.write_bool, "_ZN4YAML7Emitter5WriteEb"));
    TRY(resolve(library, f.write_null, "_ZN4YAML7Emitter5WriteERKNS_5_NullE"));
    TRY(resolve(library, f.write_tag, "_ZN4YAML7Emitter5WriteERKNS_4_TagE"));
    TRY(resolve(library, f.c_str, "_ZNK4YAML7Emitter5c_strEv"));
    TRY(resolve(library, f.size, "_ZNK4YAML7Emitter4sizeEv"));
    TRY(resolve(library, f.good, "_ZNK4YAML7Emitter4goodEv"));
    TRY(resolve(library, f.last_error, "_ZNK4YAML7Emitter12GetLastErrorB5cxx11Ev"));
    return {};
}

const shared_library::Resident<Functions>& resident() {
    // A function-local static is initialized once, even with several threads arriving together, so
    // all emitters share one table.
    static const shared_library::Resident<Functions> library(kLibrary, fill);
    return library;
}

}  // namespace

const std::expected<void, shared_library::LoadError>& load() { return resident().status(); }

bool is_loaded() { return shared_library::is_loaded(kLibrary); }

struct Emitter::Storage {
    const Functions* functions;
    // Raw bytes with the size and alignment the yaml-cpp headers give for the class; no
    // constructor or destructor runs on them by itself. The loaded library must agree with those
    // headers on the layout.
    alignas(YAML::Emitter) std::byte object[sizeof(YAML::Emitter)];
};

std::expected<Emitter, shared_library::LoadError> Emitter::create() {
    TRY(load());
    auto storage = std::make_unique<Storage>();
    storage->functions = resident().table();
    // The object is built in place and keeps its address: moving an Emitter passes on only the
    // pointer to the Storage.
    storage->functions->construct(storage->object);
    // yaml-cpp writes null as "~" unless told otherwise.
    storage->functions->set_null_format(storage->object, YAML::LowerNull);
    return Emitter(std::move(storage));
}

Emitter::Emitter(std::unique_ptr<Storage> storage) : storage_(std::move(storage)) {}
Emitter::Emitter(Emitter&&) noexcept = default;

Emitter::~Emitter() {
    // A moved-from Emitter holds no storage and has nothing to destroy. Otherwise the library's
    // destructor has to run before unique_ptr frees the bytes.
    if (storage_) storage_->functions->destroy(storage_->object);
}

void Emitter::flow() { storage_->functions->set_local_value(storage_->object, YAML::Flow); }
void Emitter::begin_map() { storage_->functions->set_local_value(storage_->object, YAML::BeginMap); }
void Emitter::end_map() { storage_->functions->set_local_value(storage_->object, YAML::EndMap); }
void Emitter::begin_seq() { storage_->functions->set_local_value(storage_->object, YAML::BeginSeq); }
void Emitter::end_seq() { storage_->functions->set_local_value(storage_->object, YAML::EndSeq); }
void Emitter::key() { storage_->functions->set_local_value(storage_->object, YAML::Key); }
void Emitter::value() { storage_->functions->set_local_value(storage_->object, YAML::Value); }
void Emitter::scalar(const std::string& text) { storage_->functions->write_string(storage_->object, text); }

void Emitter::single_quoted(const std::string& text) {
    // The quoting applies to the next scalar only, so it is set right before the write and later
    // scalars return to the default.
    storage_->functions->set_local_value(storage_->object, YAML::SingleQuoted);
    storage_->functions->write_string(storage_->object, text);
}

void Emitter::boolean(bool value) { storage_->functions->write_bool(storage_->object, value); }
void Emitter::null() {
    const YAML::_Null value{};
    storage_->functions->write_null(storage_->object, value);
}

void Emitter::tag(std::string_view tag) {
    constexpr std::string_view core = "tag:yaml.org,2002:";
    // The prefix is cut off because the library adds the "!" marks itself: "tag:yaml.org,2002:int"
    // leaves "int", written "!!int", and "!local" leaves "local", written "!local".
    const auto made = tag.starts_with(core) ? YAML::SecondaryTag(std::string(tag.substr(core.size())))
                      : tag.starts_with('!') ? YAML::LocalTag(std::string(tag.substr(1)))
                                             : YAML::VerbatimTag(std::string(tag));
    storage_->functions->write_tag(storage_->object, made);
}

std::expected<std::string, std::string> Emitter::text() const {
    const auto& f = *storage_->functions;
    // After an error the library ignores further writes, so one check here covers all the calls
    // before it.
    if (!f.good(storage_->object)) return std::unexpected(f.last_error(storage_->object));
    // Copies the text out, so the result stays valid after the emitter is gone.
    return std::string(f.c_str(storage_->object), f.size(storage_->object));
}

}  // namespace ostrel::yaml
