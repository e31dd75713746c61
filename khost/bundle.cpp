// Extension bundles: a folder NAME.kext with its description (Contents/Info.plist) and its
// loadable object (Contents/MacOS/<CFBundleExecutable>). The object is opened with the host's
// own stand-in symbols visible to it and started through the stand-in's loader; it is never
// closed again, since the stand-in may hold pointers into it for as long as the host lives.
#include "khost/khost.h"

#include "sk/kextload.h"

#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace khost {

namespace {

struct loaded_bundle {
	std::string path, identifier;
	void *handle;
	kmod_info_t *ki;
};

std::mutex g_lock; // loads and unloads one at a time
std::vector<loaded_bundle> g_bundles;

// The <string> value that follows <key>key</key> in a property list, or "".
std::string plist_string(const std::string &xml, const std::string &key)
{
	std::string k = "<key>" + key + "</key>";
	size_t at = xml.find(k);
	if (at == std::string::npos)
		return "";
	at += k.size();
	while (at < xml.size() && isspace((unsigned char)xml[at]))
		at++;
	const std::string open = "<string>", close = "</string>";
	if (xml.compare(at, open.size(), open) != 0)
		return "";
	at += open.size();
	size_t end = xml.find(close, at);
	if (end == std::string::npos)
		return "";
	return xml.substr(at, end - at);
}

bool is_dir(const std::string &p)
{
	struct stat st;
	return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

OSReturn bundle_load(const std::string &path, std::string *msg)
{
	std::lock_guard<std::mutex> g(g_lock);
	if (!is_dir(path)) {
		*msg = "Can't open " + path + ": not a bundle folder.";
		return kOSKextReturnNotFound;
	}
	std::ifstream in(path + "/Contents/Info.plist");
	if (!in) {
		*msg = path + ": Contents/Info.plist is missing.";
		return kOSKextReturnNotFound;
	}
	std::stringstream ss;
	ss << in.rdbuf();
	std::string xml = ss.str();
	std::string id = plist_string(xml, "CFBundleIdentifier");
	std::string vers = plist_string(xml, "CFBundleVersion");
	std::string exe = plist_string(xml, "CFBundleExecutable");
	if (id.empty() || vers.empty() || exe.empty() || exe.find('/') != std::string::npos) {
		*msg = path + ": Info.plist lacks CFBundleIdentifier, CFBundleVersion or "
			      "CFBundleExecutable.";
		return kOSKextReturnInvalidArgument;
	}
	for (const loaded_bundle &b : g_bundles)
		if (b.identifier == id && b.ki->id != 0) {
			if (b.ki->version != vers) {
				*msg = id + " is loaded in version " + b.ki->version + ".";
				return kOSKextReturnLoadedVersionDiffers;
			}
			return kOSReturnSuccess;
		}
	std::string object = path + "/Contents/MacOS/" + exe;
	struct stat st;
	if (::stat(object.c_str(), &st) != 0) {
		*msg = path + ": its executable " + exe + " is missing.";
		return kOSKextReturnNotFound;
	}
	// A bundle loaded before and stopped since is started again from the object already open.
	void *h = nullptr;
	kmod_info_t *ki = nullptr;
	for (const loaded_bundle &b : g_bundles)
		if (b.identifier == id && b.path == path) {
			h = b.handle;
			ki = b.ki;
		}
	bool fresh = !h;
	if (fresh) {
		h = dlopen(object.c_str(), RTLD_NOW | RTLD_LOCAL);
		if (!h) {
			const char *e = dlerror();
			*msg = path + ": cannot load " + exe + ": " + (e ? e : "unknown error");
			return kOSKextReturnInvalidArgument;
		}
		ki = (kmod_info_t *)dlsym(h, KMOD_INFO_SYMBOL);
	}
	if (!ki || ki->info_version != KMOD_INFO_VERSION ||
	    strnlen(ki->name, KMOD_MAX_NAME) == KMOD_MAX_NAME ||
	    strnlen(ki->version, KMOD_MAX_NAME) == KMOD_MAX_NAME || id != ki->name ||
	    vers != ki->version) {
		*msg = path + ": the executable's module record does not match Info.plist.";
		if (fresh)
			dlclose(h);
		return kOSKextReturnInvalidArgument;
	}
	OSReturn r = sk_kext_load(ki);
	if (r != kOSReturnSuccess) {
		*msg = id + " failed to start.";
		if (fresh)
			g_bundles.push_back({path, id, h, ki}); // its start may have left pointers behind
		return r;
	}
	if (fresh)
		g_bundles.push_back({path, id, h, ki});
	return kOSReturnSuccess;
}

OSReturn bundle_unload(const std::string &identifier, std::string *msg)
{
	std::lock_guard<std::mutex> g(g_lock);
	OSKextLoadTag tag = sk_kext_find(identifier.c_str());
	if (tag == kOSKextInvalidLoadTag) {
		*msg = identifier + " is not loaded.";
		return kOSKextReturnNotFound;
	}
	OSReturn r = sk_kext_unload(tag);
	if (r == kOSKextReturnInUse)
		*msg = identifier + " is in use.";
	else if (r != kOSReturnSuccess)
		*msg = identifier + " refused to stop.";
	return r;
}

void bundle_unload_all()
{
	std::lock_guard<std::mutex> g(g_lock);
	for (auto it = g_bundles.rbegin(); it != g_bundles.rend(); ++it)
		if (it->ki->id != 0)
			sk_kext_unload(it->ki->id);
}

} // namespace khost
