/*
 * /sys/module/NAME of a loaded module: its object in the module set, the
 * "holders" directory with one link per module using it, its
 * "parameters" group and its information files. Removal waits for the
 * object's release, so that the record outlives every reader.
 */
#include <norva/completion.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/sprintf.h>
#include <norva/slab.h>
#include <norva/mm_helpers.h>
#include <norva/kernel_text.h>
#include <norva/file.h>
#include <norva/kobject.h>
#include <norva/list.h>
#include <norva/module_loader.h>
#include <norva/mutex.h>
#include <norva/param_sysfs.h>
#include <norva/printk.h>
#include <norva/string.h>
#include <norva/sysfs.h>

namespace
{

// Builds and tears down a module's sysfs directory. module_info_attrs_setup first copies the
// information strings; module_sysfs_add then creates the object, holders directory, parameters and
// information files, and links the module into the directories of those it uses;
// module_sysfs_add_sections adds the section and note groups. module_sysfs_remove undoes this in
// roughly reverse order, waits for the object's release and frees the strings. The module record
// carries the state between these calls, and mkobj.mod tells whether there is an object to remove.
module *owner_of(module_kobject *mk)
{
	return mk->mod;
}

ssize_t initstate_show(module_attribute *, module_kobject *mk, char *buf)
{
	module_state s = owner_of(mk)->state;
	return sysfs_emit(buf, "%s\n",
			  s == MODULE_STATE_LIVE     ? "live"
			  : s == MODULE_STATE_COMING ? "coming"
						     : "going");
}

// Both ends are included, so the callers rely on the regions between their two constants being
// consecutive in the enumeration.
unsigned region_sum(const module *mod, unsigned first, unsigned last)
{
	unsigned size = 0;
	for (unsigned r = first; r <= last; r++)
		size += mod->mem[r].size;
	return size;
}

ssize_t coresize_show(module_attribute *, module_kobject *mk, char *buf)
{
	return sysfs_emit(buf, "%u\n", owner_of(mk)->mem[MOD_TEXT].size);
}

ssize_t datasize_show(module_attribute *, module_kobject *mk, char *buf)
{
	return sysfs_emit(buf, "%u\n", region_sum(owner_of(mk), MOD_DATA, MOD_RO_AFTER_INIT));
}

ssize_t initsize_show(module_attribute *, module_kobject *mk, char *buf)
{
	return sysfs_emit(buf, "%u\n", region_sum(owner_of(mk), MOD_INIT_TEXT, MOD_INIT_RODATA));
}

ssize_t taint_show(module_attribute *, module_kobject *mk, char *buf)
{
	char status[24];
	const char *s = module_status_string(owner_of(mk), status, false);
	/* The letters without their parentheses. */
	size_t n = KLIBC(strlen)(s);
	// For a four-character string such as "(AB)" the precision is 2 and the start is one further
	// on, giving "AB". A string of two characters or fewer prints an empty line.
	return sysfs_emit(buf, "%.*s\n", n > 2 ? int(n - 2) : 0, n > 2 ? s + 1 : "");
}

ssize_t refcnt_show(module_attribute *, module_kobject *mk, char *buf)
{
	return sysfs_emit(buf, "%i\n", atomic_read(&owner_of(mk)->refcnt) - 1);
}

ssize_t version_show(module_attribute *, module_kobject *mk, char *buf)
{
	return sysfs_emit(buf, "%s\n", owner_of(mk)->version);
}

ssize_t srcversion_show(module_attribute *, module_kobject *mk, char *buf)
{
	return sysfs_emit(buf, "%s\n", owner_of(mk)->srcversion);
}

ssize_t import_ns_show(module_attribute *, module_kobject *mk, char *buf)
{
	return sysfs_emit(buf, "%s\n", owner_of(mk)->imported_namespaces);
}

// Joins a sysfs file to the life of the data behind it. A null setup or free means the file reads
// live fields of the module and owns no memory.
struct info_attribute {
	module_attribute attr;
	bool (*shown)(const module *mod); /* null: always */
	/* At load: takes what the file shows from the information strings; at removal: frees it. */
	void (*setup)(module *mod, const module_load_info *info);
	void (*free)(module *mod);
};

// The answer depends on setup having run, so the strings must be taken before add_info_files
// chooses which files to make.
bool has_version(const module *mod)
{
	return mod->version != nullptr;
}
bool has_srcversion(const module *mod)
{
	return mod->srcversion != nullptr;
}
bool has_imports(const module *mod)
{
	return mod->imported_namespaces != nullptr;
}

const char *info_copy(const module_load_info *info, const char *tag)
{
	const char *v = module_info_get(info, tag, nullptr);
	// A failed copy looks the same as a missing tag: the file is left out and the load goes on.
	return v ? kstrdup(v, GFP_KERNEL) : nullptr;
}

void version_setup(module *mod, const module_load_info *info)
{
	mod->version = info_copy(info, "version");
}
void version_free(module *mod)
{
	kfree(mod->version);
	// Clearing the pointer makes a second free harmless and has_version false.
	mod->version = nullptr;
}
void srcversion_setup(module *mod, const module_load_info *info)
{
	mod->srcversion = info_copy(info, "srcversion");
}
void srcversion_free(module *mod)
{
	kfree(mod->srcversion);
	mod->srcversion = nullptr;
}
void imports_setup(module *mod, const module_load_info *)
{
	mod->imported_namespaces = nullptr;
}
void imports_free(module *mod)
{
	kfree(mod->imported_namespaces);
	mod->imported_namespaces = nullptr;
}

constinit const info_attribute info_attributes[] = {
    /* "uevent" comes with the module object's own type. */
    {{{"version", 0444}, version_show, nullptr}, has_version, version_setup, version_free},
    {{{"srcversion", 0444}, srcversion_show, nullptr},
     has_srcversion,
     srcversion_setup,
     srcversion_free},
    {{{"import_ns", 0444}, import_ns_show, nullptr}, has_imports, imports_setup, imports_free},
    {{{"initstate", 0444}, initstate_show, nullptr}, nullptr, nullptr, nullptr},
    {{{"coresize", 0444}, coresize_show, nullptr}, nullptr, nullptr, nullptr},
    {{{"datasize", 0444}, datasize_show, nullptr}, nullptr, nullptr, nullptr},
    {{{"initsize", 0444}, initsize_show, nullptr}, nullptr, nullptr, nullptr},
    {{{"taint", 0444}, taint_show, nullptr}, nullptr, nullptr, nullptr},
    {{{"refcnt", 0444}, refcnt_show, nullptr}, nullptr, nullptr, nullptr},
};
constexpr unsigned info_attribute_count = sizeof(info_attributes) / sizeof(info_attributes[0]);

/* The module's own copies of the shown entries, null-terminated. */
module_attribute **info_copies(module *mod)
{
	return static_cast<module_attribute **>(mod->modinfo_attrs);
}

/* Removes the files made from the copies and frees them. */
void remove_info_files(module *mod)
{
	module_attribute **copies = info_copies(mod);
	if (!copies)
		return;
	// The array is zeroed and has one slot more than the table, so this walk ends correctly even
	// when only some entries were filled.
	for (module_attribute **a = copies; *a; a++) {
		sysfs_remove_file_ns(&mod->mkobj.kobj, &(*a)->attr, nullptr);
		kfree(*a);
	}
	kfree(copies);
	mod->modinfo_attrs = nullptr;
}

/* Copies each shown entry and makes its file; on failure nothing is left. */
int add_info_files(module *mod)
{
	auto **copies = static_cast<module_attribute **>(
	    kzalloc((info_attribute_count + 1) * sizeof(module_attribute *), GFP_KERNEL));
	if (!copies)
		return -ENOMEM;
	// Stored before the loop so that remove_info_files can find the partial array after a failure.
	mod->modinfo_attrs = copies;
	unsigned made = 0;
	for (const info_attribute &a : info_attributes) {
		if (a.shown && !a.shown(mod))
			continue;
		// sysfs keeps a pointer to the attribute, so the copy must live until its file is removed.
		auto *copy = static_cast<module_attribute *>(
		    kmemdup_noprof(&a.attr, sizeof(module_attribute), GFP_KERNEL));
		int err =
		    copy ? sysfs_create_file_ns(&mod->mkobj.kobj, &copy->attr, nullptr) : -ENOMEM;
		if (err) {
			// This copy is not in the array yet, so it is freed here; the earlier ones go with
			// remove_info_files.
			kfree(copy);
			remove_info_files(mod);
			return err;
		}
		copies[made++] = copy;
	}
	return 0;
}

void remove_holder_links(module *mod)
{
	// Keeps the dependency list and the used modules' directories stable during the walk.
	mutex_lock(&module_mutex);
	list_head *pos;
	list_for_each(pos, &mod->target_list)
	{
		module_use_link *use = list_entry(pos, module_use_link, target_link);
		if (use->used->holders_dir)
			sysfs_remove_link(use->used->holders_dir, mod->name);
	}
	mutex_unlock(&module_mutex);
}

/* Drops the object and waits until its release has run. */
void drop_object(module *mod)
{
	completion done;
	completion_init(&done);
	// Set before the last put, since the release may run inside it. The completion is on this
	// stack, so returning before it is signalled would leave a dangling pointer.
	mod->mkobj.kobj_completion = &done;
	kobject_del(&mod->mkobj.kobj);
	kobject_put(&mod->mkobj.kobj);
	wait_for_completion(&done);
	// Marks the object as gone, so module_sysfs_remove after a failed add does not tear it down
	// again.
	mod->mkobj.mod = nullptr;
}

/* "sections": one file per allocated section of non-zero size, holding its address. */
struct section_group {
	sysfs_attribute_group grp;
	// Counts the entries whose name is set, which lets free_section_group handle a half-built
	// group.
	unsigned count;
	const sysfs_bin_attribute **list; /* count + 1, null-terminated */
	sysfs_bin_attribute *attrs;
};

ssize_t section_address_read(file *f, kobject *, const sysfs_bin_attribute *attr, char *buf,
			     loff_t pos, size_t count)
{
	// The whole text is given by a read at offset 0; reading on from a later offset is an error,
	// not end of file.
	if (pos != 0)
		return -EINVAL;
	// Permission is judged from the credentials of the open file, and a reader without it sees
	// zeros.
	unsigned long addr = kallsyms_may_show_addresses(f->f_cred)
				 ? reinterpret_cast<unsigned long>(attr->private_data)
				 : 0;
	// With a 32-bit address the text is 11 characters, "0x", eight digits and a newline, matching
	// the size set for the file; the terminating null still fits.
	char text[16];
	int n = KLIBC(snprintf)(text, sizeof(text), "0x%08lx\n", addr);
	size_t len = size_t(n) < count ? size_t(n) : count;
	KLIBC(memcpy)(buf, text, len);
	return ssize_t(len);
}

void free_section_group(section_group *g)
{
	for (unsigned i = 0; i < g->count; i++)
		kfree(g->attrs[i].attr.name);
	kfree(g->attrs);
	kfree(g->list);
	kfree(g);
}

void remove_section_group(module *mod, void **slot)
{
	if (!*slot)
		return;
	auto *g = static_cast<section_group *>(*slot);
	// The files go first, because their attributes and names are in the memory freed next.
	sysfs_remove_group(&mod->mkobj.kobj, &g->grp);
	free_section_group(g);
	*slot = nullptr;
}

bool section_listed(const mod_elf_shdr *s, bool notes)
{
	return (mod_shdr_flags(s) & MOD_SHF_ALLOC) && mod_shdr_size(s) &&
	       (!notes || mod_shdr_type(s) == MOD_SHT_NOTE);
}

/*
 * "sections" (every allocated section of non-zero size: a 0400 file with
 * its address) or "notes" (the note sections among them: a 0444 file with
 * their bytes). Null for notes when there are none.
 */
section_group *section_group_make(const module_load_info *info, const char *name, bool notes)
{
	unsigned n = mod_shnum(info->hdr), count = 0;
	// Section 0 is the reserved null header. This first pass sizes the arrays, and the second must
	// use the same test to fill them.
	for (unsigned i = 1; i < n; i++)
		if (section_listed(&info->sechdrs[i], notes))
			count++;
	if (notes && !count)
		return nullptr;
	auto *g = static_cast<section_group *>(kzalloc(sizeof(section_group), GFP_KERNEL));
	if (!g)
		return error_ptr<section_group>(-ENOMEM);
	g->list = static_cast<const sysfs_bin_attribute **>(
	    kzalloc((count + 1) * sizeof(*g->list), GFP_KERNEL));
	// At least one element is requested, so a module without listed sections does not depend on
	// what a zero-size allocation returns.
	g->attrs = static_cast<sysfs_bin_attribute *>(
	    kzalloc((count ? count : 1) * sizeof(*g->attrs), GFP_KERNEL));
	if (!g->list || !g->attrs) {
		free_section_group(g);
		return error_ptr<section_group>(-ENOMEM);
	}
	for (unsigned i = 1; i < n && g->count < count; i++) {
		const mod_elf_shdr *s = &info->sechdrs[i];
		if (!section_listed(s, notes))
			continue;
		sysfs_bin_attribute *a = &g->attrs[g->count];
		// The name is copied because the group outlives this call and must not point into the load
		// information's string table.
		a->attr.name = kstrdup(info->secstrings + be32_to_cpu(s->sh_name), GFP_KERNEL);
		if (!a->attr.name) {
			free_section_group(g);
			return error_ptr<section_group>(-ENOMEM);
		}
		// For a section file this pointer is the value printed; for a note file it is the start of
		// the bytes read.
		a->private_data = reinterpret_cast<void *>((unsigned long)mod_shdr_addr(s));
		if (notes) {
			a->attr.mode = 0444;
			a->size = mod_shdr_size(s);
			a->read = sysfs_bin_read_from_private;
		} else {
			a->attr.mode = 0400;
			a->size = 11;
			a->read = section_address_read;
		}
		// Counted last, after the name is in place, so the error path above frees only complete
		// entries.
		g->list[g->count++] = a;
	}
	g->grp.name = name;
	g->grp.bin_attrs = g->list;
	return g;
}

} // namespace

extern "C" {

int module_sysfs_add_sections(module *mod, const module_load_info *info)
{
	section_group *g = section_group_make(info, "sections", false);
	if (is_error_ptr(g))
		return int(ptr_error(g));
	int err = sysfs_create_group(&mod->mkobj.kobj, &g->grp);
	if (err) {
		free_section_group(g);
		return err;
	}
	// Recorded only once the group exists in sysfs; module_sysfs_remove takes a null slot as
	// nothing to remove.
	mod->sect_attrs = g;
	g = section_group_make(info, "notes", true);
	if (!g)
		return 0;
	err = is_error_ptr(g) ? int(ptr_error(g)) : sysfs_create_group(&mod->mkobj.kobj, &g->grp);
	if (err) {
		if (!is_error_ptr(g))
			free_section_group(g);
		// The sections group stays recorded in sect_attrs, where module_sysfs_remove finds it.
		return err;
	}
	mod->notes_attrs = g;
	return 0;
}

int module_sysfs_add(module *mod)
{
	if (!module_kset) {
		pr_err("%s: module sysfs not initialized\n", mod->name);
		return -EINVAL;
	}
	kobject *old = kset_lookup_name(module_kset, mod->name);
	if (old) {
		pr_err("%s: module is already loaded\n", mod->name);
		// The lookup returned the object with a reference, which has to be given back.
		kobject_put(old);
		return -EINVAL;
	}
	// The object must start zeroed before it is initialised.
	KLIBC(memset)(&mod->mkobj, 0, sizeof(mod->mkobj));
	mod->mkobj.kobj.set = module_kset;
	mod->mkobj.mod = mod;
	int err = kobject_init_and_add(&mod->mkobj.kobj, &module_ktype, nullptr, "%s", mod->name);
	if (err) {
		// Once initialised, an object is disposed of by dropping its reference, even when adding
		// it failed.
		drop_object(mod);
		return err;
	}
	mod->holders_dir = kobject_create_and_add("holders", &mod->mkobj.kobj);
	if (!mod->holders_dir) {
		drop_object(mod);
		return -ENOMEM;
	}
	err = param_sysfs_add_module(&mod->mkobj, mod->kp, mod->num_kp);
	if (!err)
		err = add_info_files(mod);
	if (!err) {
		mutex_lock(&module_mutex);
		list_head *pos;
		list_for_each(pos, &mod->target_list)
		{
			module_use_link *use = list_entry(pos, module_use_link, target_link);
			// A used module may have no holders directory. A link that cannot be made is ignored
			// and does not fail the load.
			if (use->used->holders_dir)
				(void)sysfs_create_link(use->used->holders_dir, &mod->mkobj.kobj,
							mod->name);
		}
		mutex_unlock(&module_mutex);
		return 0;
	}
	// Reached when the parameters or the information files failed; add_info_files has already
	// cleaned up after itself, so only the earlier steps are undone.
	param_sysfs_remove_module(&mod->mkobj);
	kobject_put(mod->holders_dir);
	mod->holders_dir = nullptr;
	drop_object(mod);
	return err;
}

void module_sysfs_remove(module *mod)
{
	if (mod->mkobj.mod) {
		// Links in other modules' directories point at this object, so they go before it does. The
		// object itself is dropped last, after everything beneath it.
		remove_holder_links(mod);
		remove_section_group(mod, &mod->notes_attrs);
		remove_section_group(mod, &mod->sect_attrs);
		remove_info_files(mod);
		param_sysfs_remove_module(&mod->mkobj);
		kobject_put(mod->holders_dir);
		mod->holders_dir = nullptr;
		drop_object(mod);
	}
	/* What the information files showed was taken at load, whether or not they were made. */
	for (const info_attribute &a : info_attributes)
		if (a.free)
			a.free(mod);
}

// Must run before module_sysfs_add, which makes the optional files only for strings already
// present. module_sysfs_remove frees them even if no object was created.
void module_info_attrs_setup(module *mod, const module_load_info *info)
{
	for (const info_attribute &a : info_attributes)
		if (a.setup)
			a.setup(mod, info);
}

} /* extern "C" */
