/*
 * Turns one parsed Interface into two C++ texts: a header declaring a proxy class and an abstract
 * service class, and a source defining them. generate first gives every method a CppMethod, whose
 * parameter names both texts then share, so declarations and definitions spell them alike. On the
 * wire, a proxy method writes the interface token and then its in-parameters in order, and the
 * generated dispatch function reads them back in that same order. The Parcel calls on both sides
 * are spelled "write"/"read" plus parcelSuffix, which keeps the two sides matched. Spelling
 * chooses between the short aliases available inside a generated class and fully qualified names
 * used in the source.
 */
#include "generator.h"

#include <algorithm>

#include "normal_form.h"

namespace quorlin::idl {
namespace {

// The names the generated code uses for itself start with '_', which no
// name in the language may.
constexpr char kStatusCheck[] = "_status != quorlin::OK) {\n";

// How a type is spelled in the header, where each class has aliases for
// the platform's names (String16, sp, IBinder, UniqueFd, status_t), or in
// the source, which spells them in full.
enum class Spelling { kInClass, kQualified };

// For example, "sp" with kQualified gives "quorlin::sp", while kInClass gives plain "sp", which
// kAliases makes valid inside the class.
std::string platformName(std::string_view name, Spelling spelling) {
    return (spelling == Spelling::kQualified ? "quorlin::" : "") + std::string(name);
}

// The type of a value held: a local, or what an out-parameter points to.
std::string valueType(const Type& type, Spelling spelling) {
    switch (type.kind) {
        case TypeKind::kI32:
            return "int32_t";
        case TypeKind::kI64:
            return "int64_t";
        case TypeKind::kBool:
            return "bool";
        case TypeKind::kF64:
            return "double";
        case TypeKind::kS16:
            return platformName("String16", spelling);
        case TypeKind::kS8:
            return "std::string";
        case TypeKind::kBytes:
            return "std::vector<uint8_t>";
        case TypeKind::kFd:
            return platformName("UniqueFd", spelling);
        case TypeKind::kBinder:
        case TypeKind::kInterface:
            // Both binder and interface values are carried as an sp<IBinder>, not as a proxy type.
            return platformName("sp", spelling) + "<" + platformName("IBinder", spelling) + ">";
    }
    return {};
}

// Numbers, bool and descriptors go by value; the rest by const reference.
// An in-descriptor is the caller's, who keeps it.
std::string inParameterType(const Type& type, Spelling spelling) {
    switch (type.kind) {
        case TypeKind::kI32:
        case TypeKind::kI64:
        case TypeKind::kBool:
        case TypeKind::kF64:
            return valueType(type, spelling);
        case TypeKind::kFd:
            // A descriptor goes in as a plain int, which the proxy writes; the dispatch side reads
            // it into an int local set to -1.
            return "int";
        default:
            return "const " + valueType(type, spelling) + "&";
    }
}

// One suffix names both Parcel calls: kI32 gives writeInt32 on one side and readInt32 on the
// other. An out-descriptor is read with readUniqueFileDescriptor instead.
std::string parcelSuffix(const Type& type) {
    switch (type.kind) {
        case TypeKind::kI32:
            return "Int32";
        case TypeKind::kI64:
            return "Int64";
        case TypeKind::kBool:
            return "Bool";
        case TypeKind::kF64:
            return "Double";
        case TypeKind::kS16:
            return "String16";
        case TypeKind::kS8:
            return "String8";
        case TypeKind::kBytes:
            return "ByteArray";
        case TypeKind::kFd:
            return "FileDescriptor";
        case TypeKind::kBinder:
        case TypeKind::kInterface:
            return "StrongBinder";
    }
    return {};
}

// `base`, or `base` with the first number from 2 up that makes it a name
// not in `taken`.
std::string freeName(const std::string& base, const std::vector<std::string>& taken) {
    std::string name = base;
    // For example, with base "outValue" and taken holding "outValue" and "outValue2", this returns
    // "outValue3".
    for (int suffix = 2; std::find(taken.begin(), taken.end(), name) != taken.end(); ++suffix) {
        name = base + std::to_string(suffix);
    }
    return name;
}

std::string capitalized(const std::string& name) {
    std::string text = name;
    // Only the first character changes, so "value" becomes "Value". The cast to unsigned char
    // keeps toupper defined for bytes above 127.
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

// A method's parameters as C++ names them: in-parameters as written; an
// out-parameter whose name an in-parameter has becomes outName; the bound
// of the bounded overload is "bound" unless a parameter is.
struct CppMethod {
    const Method* method;
    std::vector<std::string> inNames;
    std::vector<std::string> outNames;
    std::string boundName;
};

CppMethod cppMethod(const Method& method) {
    CppMethod cpp{&method, {}, {}, {}};
    std::vector<std::string> taken;
    for (const Parameter& parameter : method.in) {
        cpp.inNames.push_back(parameter.name);
    }
    // taken holds every in- and out-name before any renaming. As an example, in "value" with outs
    // "value" and "outValue" renames the first out to "outValue2", so it cannot collide with the
    // second.
    taken = cpp.inNames;
    for (const Parameter& parameter : method.out) {
        taken.push_back(parameter.name);
    }
    for (const Parameter& parameter : method.out) {
        std::string name = parameter.name;
        if (std::find(cpp.inNames.begin(), cpp.inNames.end(), name) != cpp.inNames.end()) {
            name = freeName("out" + capitalized(name), taken);
            taken.push_back(name);
        }
        cpp.outNames.push_back(name);
    }
    // The bound also avoids renamed out-names, since each rename was added to taken; with a
    // parameter already called "bound" it becomes "bound2".
    cpp.boundName = freeName("bound", taken);
    return cpp;
}

// "int32_t delta, int32_t* value": the in-parameters, then a pointer per
// out-parameter.
std::string parameterList(const CppMethod& cpp, Spelling spelling) {
    std::vector<std::string> parameters;
    for (size_t i = 0; i < cpp.inNames.size(); ++i) {
        parameters.push_back(inParameterType(cpp.method->in[i].type, spelling) + " " +
                             cpp.inNames[i]);
    }
    for (size_t i = 0; i < cpp.outNames.size(); ++i) {
        parameters.push_back(valueType(cpp.method->out[i].type, spelling) + "* " + cpp.outNames[i]);
    }
    std::string list;
    for (const std::string& parameter : parameters) {
        list += (list.empty() ? "" : ", ") + parameter;
    }
    return list;
}

std::string withBound(const std::string& list, const std::string& boundName) {
    // An empty list gives just "std::chrono::milliseconds bound", with no leading comma.
    return list + (list.empty() ? "" : ", ") + "std::chrono::milliseconds " + boundName;
}

std::string namespaceName(const Interface& interface) {
    std::string name;
    for (const std::string& part : interface.packageParts()) {
        // Package parts are joined with "::", so parts a and b give "a::b".
        name += (name.empty() ? "" : "::") + part;
    }
    return name;
}

std::string checked(const std::string& indent, const std::string& call) {
    // As an example, checked("    ", "_data.writeInt32(delta)") gives an if that binds _status to
    // the call and returns it unless it is quorlin::OK. Every generated step that can fail is
    // wrapped this way.
    return indent + "if (const quorlin::status_t _status = " + call + "; " + kStatusCheck + indent +
           "    return _status;\n" + indent + "}\n";
}

// These aliases are what let Spelling::kInClass use the short platform names in the header.
constexpr char kAliases[] =
    "    using status_t = quorlin::status_t;\n"
    "    using String16 = quorlin::String16;\n"
    "    using IBinder = quorlin::IBinder;\n"
    "    using UniqueFd = quorlin::UniqueFd;\n"
    "    template <typename T>\n"
    "    using sp = quorlin::sp<T>;\n";

std::string proxyClass(const Interface& interface, const std::vector<CppMethod>& methods) {
    const std::string proxy = interface.shortName() + "Proxy";
    std::string text;
    text += "// Calls " + interface.name +
            " on the object behind a reference.\n"
            "// A call writes the interface token, then the in-parameters in order; its\n"
            "// out-parameters are set only\n"
            "// when it returns OK, from a reply that holds exactly them. The overload\n"
            "// with a bound waits at most that long (TIMED_OUT past it). An empty\n"
            "// reference answers every call with DEAD_OBJECT.\n";
    text += "class " + proxy + " {\n  public:\n" + kAliases + "\n";
    text += "    explicit " + proxy +
            "(sp<IBinder> binder) : _binder(std::move(binder)) {}\n"
            "    const sp<IBinder>& binder() const { return _binder; }\n\n";
    for (const CppMethod& cpp : methods) {
        const std::string list = parameterList(cpp, Spelling::kInClass);
        text += "    status_t " + cpp.method->name + "(" + list + ") const;\n";
        // Each method is declared twice: without a bound, and with a trailing milliseconds
        // parameter named by boundName.
        text += "    status_t " + cpp.method->name + "(" + withBound(list, cpp.boundName) +
                ") const;\n";
    }
    text += "\n  private:\n    sp<IBinder> _binder;\n};\n";
    return text;
}

std::string serviceClass(const Interface& interface, const std::vector<CppMethod>& methods) {
    const std::string service = interface.shortName() + "Service";
    std::string text;
    text += "// Serves " + interface.name +
            ".\n"
            "// Derive from it, implement every method, and add it to a ServiceHost\n"
            "// (or hand it out as a reference). A method's status goes back\n"
            "// to the caller, and its out-parameters only when it returns OK. Calls\n"
            "// with a missing or wrong interface token are answered BAD_VALUE, an\n"
            "// entry of the wrong type BAD_TYPE, a missing one NOT_ENOUGH_DATA, entries\n"
            "// left over BAD_VALUE, an unknown code UNKNOWN_TRANSACTION, all before\n"
            "// any method runs.\n";
    text += "class " + service + " : public quorlin::Service {\n  public:\n" + kAliases + "\n";
    text += "    " + service + "();\n\n";
    for (const CppMethod& cpp : methods) {
        // The service side gets one pure virtual per method, with no bound parameter; a derived
        // class must implement all of them.
        text += "    virtual status_t " + cpp.method->name + "(" +
                parameterList(cpp, Spelling::kInClass) + ") = 0;\n";
    }
    // These three members are defined in source(): caller reads tCaller, and interfaceDescription
    // returns kNormalForm.
    text +=
        "\n"
        "    // The process that sent the call being handled, on the thread that\n"
        "    // handles it; outside a call, uid -1 and pid 0.\n"
        "    const quorlin::CallerIdentity& caller() const;\n"
        "    // The interface's normal form, as quorlin-idl prints it.\n"
        "    std::string_view interfaceDescription() const override;\n"
        "    status_t onTransaction(uint32_t code, const quorlin::Parcel& data,\n"
        "                           quorlin::Parcel* reply, uint32_t flags,\n"
        "                           const quorlin::CallerIdentity& from) override;\n"
        "};\n";
    return text;
}

std::string header(const Interface& interface, const std::vector<CppMethod>& methods,
                   std::string_view sourceName) {
    std::string text = "// Generated by quorlin-idl from " + std::string(sourceName) +
                       ": edit that file, not this one.\n"
                       "#pragma once\n\n"
                       "#include <chrono>\n#include <cstdint>\n#include <string>\n"
                       "#include <string_view>\n#include <utility>\n#include <vector>\n\n"
                       "#include \"quorlin/binder.h\"\n#include \"quorlin/parcel.h\"\n"
                       "#include \"quorlin/ref_base.h\"\n#include \"quorlin/service.h\"\n"
                       "#include \"quorlin/status.h\"\n#include \"quorlin/string16.h\"\n"
                       "#include \"quorlin/unique_fd.h\"\n\n";
    text += "namespace " + namespaceName(interface) + " {\n\n";
    text += proxyClass(interface, methods) + "\n" + serviceClass(interface, methods);
    text += "\n}  // namespace " + namespaceName(interface) + "\n";
    return text;
}

// The string literal of a text of lines that hold printable ASCII without
// quotes or backslashes (names, types, numbers), one line of source each.
std::string literal(const std::string& text) {
    std::string quoted;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // Each line becomes its own quoted piece on a new source line, ending in an escaped
        // newline; "a\nb\n" yields two pieces, "a\n" and "b\n", which the compiler joins.
        quoted += "\n    \"" + text.substr(start, end - start) + "\\n\"";
        start = end + 1;
    }
    return quoted;
}

std::string proxyMethod(const Interface& interface, const CppMethod& cpp) {
    const Method& method = *cpp.method;
    const std::string proxy = interface.shortName() + "Proxy";
    const std::string list = parameterList(cpp, Spelling::kQualified);
    std::string arguments;
    for (const std::string& name : cpp.inNames) {
        arguments += name + ", ";
    }
    for (const std::string& name : cpp.outNames) {
        arguments += name + ", ";
    }
    std::string text = "quorlin::status_t " + proxy + "::" + method.name + "(" + list +
                       ") const {\n    return this->" + method.name + "(" + arguments +
                       "quorlin::kNoTimeout);\n}\n\n";
    text += "quorlin::status_t " + proxy + "::" + method.name + "(" + withBound(list, "_bound") +
            ") const {\n";
    // The generated checks run before any parcel is built: an empty reference gives DEAD_OBJECT,
    // then a null out-pointer gives BAD_VALUE.
    text += "    if (_binder == nullptr) {\n        return quorlin::DEAD_OBJECT;\n    }\n";
    for (const std::string& name : cpp.outNames) {
        text += "    if (" + name + " == nullptr) {\n        return quorlin::BAD_VALUE;\n    }\n";
    }
    text += "    quorlin::Parcel _data;\n";
    text += checked("    ", "_data.writeInterfaceToken(_interfaceName())");
    for (size_t i = 0; i < cpp.inNames.size(); ++i) {
        text += checked(
            "    ", "_data.write" + parcelSuffix(method.in[i].type) + "(" + cpp.inNames[i] + ")");
    }
    text += "    quorlin::Parcel _reply;\n";
    // Oneway calls send with FLAG_ONEWAY and return OK right after sending, never reading the
    // reply.
    const std::string flags = method.oneway ? "quorlin::FLAG_ONEWAY" : "0";
    text += checked("    ", "_binder->sendTransaction(" + std::to_string(method.code) +
                                ", _data, &_reply, " + flags + ", _bound)");
    if (method.oneway) {
        return text + "    return quorlin::OK;\n}\n";
    }
    for (size_t i = 0; i < cpp.outNames.size(); ++i) {
        const Type& type = method.out[i].type;
        const std::string read =
            type.kind == TypeKind::kFd ? "readUniqueFileDescriptor" : "read" + parcelSuffix(type);
        // Each out-value is read straight into the caller's pointer, in declaration order.
        text += checked("    ", "_reply." + read + "(" + cpp.outNames[i] + ")");
    }
    // Extra entries left in the reply make the call BAD_VALUE.
    text += "    return _reply.atEnd() ? quorlin::OK : quorlin::BAD_VALUE;\n}\n";
    return text;
}

std::string dispatchFunction(const Interface& interface, const CppMethod& cpp) {
    const Method& method = *cpp.method;
    const std::string service = interface.shortName() + "Service";
    // A method that answers nothing leaves the reply as it is.
    const std::string reply = cpp.outNames.empty() ? "/*_reply*/" : "_reply";
    std::string text = "quorlin::status_t dispatch_" + method.name + "(" + service +
                       "& _service, const quorlin::Parcel& _data, quorlin::Parcel* " + reply +
                       ") {\n";
    std::string arguments;
    for (size_t i = 0; i < cpp.inNames.size(); ++i) {
        const Type& type = method.in[i].type;
        // Each in-local starts empty; a descriptor is read into an int holding -1, and every other
        // type is value-initialized.
        const std::string local =
            type.kind == TypeKind::kFd ? "int" : valueType(type, Spelling::kQualified);
        text += "    " + local + " " + cpp.inNames[i] +
                (type.kind == TypeKind::kFd ? " = -1" : "{}") + ";\n";
        text += checked("    ", "_data.read" + parcelSuffix(type) + "(&" + cpp.inNames[i] + ")");
        arguments += (arguments.empty() ? "" : ", ") + cpp.inNames[i];
    }
    // Leftover request entries are refused before the service method runs.
    text += "    if (!_data.atEnd()) {\n        return quorlin::BAD_VALUE;\n    }\n";
    for (size_t i = 0; i < cpp.outNames.size(); ++i) {
        text += "    " + valueType(method.out[i].type, Spelling::kQualified) + " " +
                cpp.outNames[i] + "{};\n";
        // Out-locals are passed by address after the in-values; in delta with out value gives
        // "delta, &value".
        arguments += (arguments.empty() ? "&" : ", &") + cpp.outNames[i];
    }
    // A non-OK status from the service method returns before anything goes into the reply.
    text += checked("    ", "_service." + method.name + "(" + arguments + ")");
    for (size_t i = 0; i < cpp.outNames.size(); ++i) {
        const Type& type = method.out[i].type;
        // A descriptor goes into the reply as the raw number from .get(); other types are written
        // as they are.
        const std::string value = cpp.outNames[i] + (type.kind == TypeKind::kFd ? ".get()" : "");
        text += checked("    ", "_reply->write" + parcelSuffix(type) + "(" + value + ")");
    }
    text += "    return quorlin::OK;\n}\n";
    return text;
}

// Unknown codes first, whatever the data; then the token; then the method's
// own entries.
std::string onTransaction(const Interface& interface, const std::vector<CppMethod>& methods) {
    const std::string service = interface.shortName() + "Service";
    std::string text = "quorlin::status_t " + service + "::onTransaction(";
    if (methods.empty()) {
        // With no methods, every code is unknown, so the parameters go unnamed.
        return text +
               "uint32_t, const quorlin::Parcel&, quorlin::Parcel*, uint32_t,\n"
               "    const quorlin::CallerIdentity&) {\n"
               "    return quorlin::UNKNOWN_TRANSACTION;\n}\n\n";
    }
    text +=
        "uint32_t code, const quorlin::Parcel& data, quorlin::Parcel* reply,\n"
        "    uint32_t /*flags*/, const quorlin::CallerIdentity& from) {\n"
        "    quorlin::status_t (*dispatch)(" +
        service +
        "&, const quorlin::Parcel&, quorlin::Parcel*) = nullptr;\n"
        "    switch (code) {\n";
    // One case per method maps its code to its dispatch function.
    for (const CppMethod& cpp : methods) {
        text += "        case " + std::to_string(cpp.method->code) +
                ":\n            dispatch = dispatch_" + cpp.method->name +
                ";\n            break;\n";
    }
    // The order follows the comment above: an unknown code wins over a bad token, and a bad token
    // is refused before CallerScope sets the caller for the dispatch.
    text +=
        "    }\n"
        "    if (dispatch == nullptr) {\n"
        "        return quorlin::UNKNOWN_TRANSACTION;\n"
        "    }\n"
        "    quorlin::String16 token;\n"
        "    if (data.readInterfaceToken(&token) != quorlin::OK || token != _interfaceName()) {\n"
        "        return quorlin::BAD_VALUE;\n"
        "    }\n"
        "    const CallerScope scope(from);\n"
        "    return dispatch(*this, data, reply);\n"
        "}\n\n";
    return text;
}

std::string source(const Interface& interface, const std::vector<CppMethod>& methods,
                   std::string_view sourceName) {
    const std::string proxy = interface.shortName() + "Proxy";
    const std::string service = interface.shortName() + "Service";
    std::string text = "// Generated by quorlin-idl from " + std::string(sourceName) +
                       ": edit that file, not this one.\n"
                       "#include \"" +
                       interface.shortName() + ".h\"\n\n";
    text += "namespace " + namespaceName(interface) + " {\nnamespace {\n\n";
    // _interfaceName builds its String16 once, on first use, and every later call returns that
    // same object.
    text +=
        "const quorlin::String16& _interfaceName() {\n"
        "    static const quorlin::String16 name(u\"" +
        interface.name +
        "\");\n"
        "    return name;\n}\n\n";
    // sizeof minus one, used in interfaceDescription, leaves out the literal's terminating NUL.
    text += "constexpr char kNormalForm[] =" + literal(normalForm(interface)) + ";\n\n";
    // CallerScope saves the caller that was current and restores it when it goes out of scope, so
    // a nested call on a local object sees its own caller and then the outer one again.
    text +=
        "// The caller of the call this thread handles: handlers may run on several\n"
        "// threads at once, and a handler's call to a local object nests.\n"
        "thread_local const quorlin::CallerIdentity* tCaller = nullptr;\n\n"
        "class CallerScope {\n"
        "  public:\n"
        "    explicit CallerScope(const quorlin::CallerIdentity& caller) : mOuter(tCaller) {\n"
        "        tCaller = &caller;\n"
        "    }\n"
        "    ~CallerScope() { tCaller = mOuter; }\n"
        "    CallerScope(const CallerScope&) = delete;\n"
        "    CallerScope& operator=(const CallerScope&) = delete;\n\n"
        "  private:\n"
        "    const quorlin::CallerIdentity* mOuter;\n"
        "};\n\n";
    // The dispatch functions are defined inside the anonymous namespace, ahead of onTransaction,
    // which takes their addresses.
    for (const CppMethod& cpp : methods) {
        text += dispatchFunction(interface, cpp) + "\n";
    }
    text += "}  // namespace\n\n";
    for (const CppMethod& cpp : methods) {
        text += proxyMethod(interface, cpp) + "\n";
    }
    text += service + "::" + service + "() : quorlin::Service(_interfaceName()) {}\n\n";
    // Outside a call, tCaller is null and caller() returns the fixed identity with uid -1 and pid
    // 0.
    text += "const quorlin::CallerIdentity& " + service +
            "::caller() const {\n"
            "    static const quorlin::CallerIdentity kNoCaller{static_cast<uid_t>(-1), 0};\n"
            "    return tCaller != nullptr ? *tCaller : kNoCaller;\n}\n\n";
    text += "std::string_view " + service +
            "::interfaceDescription() const {\n"
            "    return {kNormalForm, sizeof(kNormalForm) - 1};\n}\n\n";
    text += onTransaction(interface, methods);
    text += "}  // namespace " + namespaceName(interface) + "\n";
    return text;
}

}  // namespace

std::vector<GeneratedFile> generate(const Interface& interface, std::string_view sourceName) {
    // The CppMethods are built once and shared by header and source, so both use the same renamed
    // parameter and bound names.
    std::vector<CppMethod> methods;
    for (const Method& method : interface.methods) {
        methods.push_back(cppMethod(method));
    }
    // The result is always two files: ShortName.h first, then ShortName.cpp.
    return {{interface.shortName() + ".h", header(interface, methods, sourceName)},
            {interface.shortName() + ".cpp", source(interface, methods, sourceName)}};
}

}  // namespace quorlin::idl
