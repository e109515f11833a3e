/*
 * The cluster cache and block mapping. Finding cluster k of a file means
 * following its FAT chain k links; each inode keeps up to 8 runs of
 * contiguous clusters it has seen (most recently used first), so a walk
 * starts from the nearest run before the cluster wanted. A walk records
 * the run it is in as a probe; probes carry the inode's validity id when
 * they start from a cached run, and one made before the cache was emptied
 * (a chain cut, say) is not stored.
 *
 * Block mapping turns a file sector into a device sector, and while a
 * file is written it attaches one cluster at a time at the reserved size,
 * so that clusters always join the chain in order.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/slab.h>

#include "fat.h"

namespace
{

constexpr int FAT_MAX_CACHE_RUNS = 8;
constexpr u32 FAT_PROBE_ANY_ID = 0;
constexpr u32 FAT_PROBE_DUMMY = U32_MAX;

} // namespace

struct fat_cache_run {
	list_head lru;
	u32 run_length; /* clusters after the first that follow it contiguously */
	u32 file_cluster;
	u32 device_cluster;
};

namespace
{

struct fat_cache_probe {
	u32 id;
	u32 run_length;
	u32 file_cluster;
	u32 device_cluster;
};

kmem_cache *fat_cache_runs;

void probe_reset(fat_cache_probe *p, u32 fclus, u32 dclus)
{
	p->id = FAT_PROBE_ANY_ID;
	p->run_length = 0;
	p->file_cluster = fclus;
	p->device_cluster = dclus;
}

/* Grows the probe by one cluster: whether dclus continues its run. */
bool probe_extends(fat_cache_probe *p, u32 dclus)
{
	p->run_length++;
	return p->device_cluster + p->run_length == dclus;
}

/* The best run for fclus: -1 on a miss, else the offset of the starting point in it. */
int cache_lookup(fat_incore_inode *fi, u32 fclus, fat_cache_probe *p, u32 *cached_fclus,
		 u32 *cached_dclus)
{
	int offset = -1;
	fat_cache_run *best = nullptr;
	spin_lock(&fi->cache_lock);
	fat_cache_run *run;
	list_for_each_entry(run, &fi->cache_lru, lru)
	{
		/* A run starting at file cluster 0 is never taken. */
		u32 floor = best ? best->file_cluster : 0;
		if (run->file_cluster > fclus || run->file_cluster <= floor)
			continue;
		best = run;
		if (run->file_cluster + run->run_length >= fclus) {
			offset = int(fclus - run->file_cluster);
			break;
		}
		offset = int(run->run_length);
	}
	if (best) {
		list_move(&best->lru, &fi->cache_lru);
		p->id = fi->cache_valid_id;
		p->run_length = best->run_length;
		p->file_cluster = best->file_cluster;
		p->device_cluster = best->device_cluster;
		*cached_fclus = best->file_cluster + u32(offset);
		*cached_dclus = best->device_cluster + u32(offset);
	}
	spin_unlock(&fi->cache_lock);
	return offset;
}

fat_cache_run *cache_merge(fat_incore_inode *fi, const fat_cache_probe *p) REQUIRES(fi->cache_lock)
{
	fat_cache_run *run;
	list_for_each_entry(run, &fi->cache_lru, lru)
	{
		if (run->file_cluster != p->file_cluster)
			continue;
		WARN_ON(run->device_cluster != p->device_cluster);
		if (run->run_length < p->run_length)
			run->run_length = p->run_length;
		return run;
	}
	return nullptr;
}

void cache_store(fat_incore_inode *fi, const fat_cache_probe *p)
{
	if (p->file_cluster == FAT_PROBE_DUMMY)
		return;
	spin_lock(&fi->cache_lock);
	if (p->id != FAT_PROBE_ANY_ID && p->id != fi->cache_valid_id)
		goto out; /* the cache was emptied since the walk began */
	{
		fat_cache_run *run = cache_merge(fi, p);
		if (!run) {
			if (fi->nr_caches < FAT_MAX_CACHE_RUNS) {
				fi->nr_caches++;
				spin_unlock(&fi->cache_lock);
				auto *fresh = static_cast<fat_cache_run *>(
				    kmem_cache_alloc(fat_cache_runs, GFP_NOFS));
				spin_lock(&fi->cache_lock);
				if (!fresh) {
					fi->nr_caches--;
					goto out;
				}
				run = cache_merge(fi, p);
				if (run) {
					fi->nr_caches--;
					kmem_cache_free(fat_cache_runs, fresh);
					goto out;
				}
				run = fresh;
			} else {
				run = list_last_entry(&fi->cache_lru, fat_cache_run, lru);
			}
			run->file_cluster = p->file_cluster;
			run->device_cluster = p->device_cluster;
			run->run_length = p->run_length;
		}
		list_move(&run->lru, &fi->cache_lru);
	}
out:
	spin_unlock(&fi->cache_lock);
}

void map_buffer(inode *i, buffer_head *bh, u64 sector)
{
	bh->b_device = i->sb->bdev;
	bh->b_blocknr = sector;
	buffer_set(bh, BH_mapped);
}

} // namespace

extern "C" {

int fat_cache_start(void)
{
	cache_create_args args = {};
	args.ctor = [](void *obj) { INIT_LIST_HEAD(&static_cast<fat_cache_run *>(obj)->lru); };
	fat_cache_runs =
	    __kmem_cache_create_args("fat_cache", sizeof(fat_cache_run), &args, SLABF_RECLAIMABLE);
	return fat_cache_runs ? 0 : -ENOMEM;
}

void fat_cache_stop(void)
{
	kmem_cache_destroy(fat_cache_runs);
	fat_cache_runs = nullptr;
}

void fat_cache_inode_init(fat_incore_inode *fi)
{
	spin_lock_init(&fi->cache_lock);
	INIT_LIST_HEAD(&fi->cache_lru);
	fi->nr_caches = 0;
	fi->cache_valid_id = 1;
	fi->hint_id = 0; /* never a valid id */
}

void fat_cache_drop_all(inode *i)
{
	fat_incore_inode *fi = FAT_I(i);
	spin_lock(&fi->cache_lock);
	while (!list_empty(&fi->cache_lru)) {
		fat_cache_run *run = list_first_entry(&fi->cache_lru, fat_cache_run, lru);
		list_del_init(&run->lru);
		kmem_cache_free(fat_cache_runs, run);
	}
	fi->nr_caches = 0;
	if (++fi->cache_valid_id == FAT_PROBE_ANY_ID)
		fi->cache_valid_id++;
	spin_unlock(&fi->cache_lock);
}

int fat_cache_runs_list(inode *i, u32 *file_clusters, int max)
{
	fat_incore_inode *fi = FAT_I(i);
	int n = 0;
	spin_lock(&fi->cache_lock);
	fat_cache_run *run;
	list_for_each_entry(run, &fi->cache_lru, lru)
	{
		if (n < max)
			file_clusters[n] = run->file_cluster;
		n++;
	}
	spin_unlock(&fi->cache_lock);
	return n;
}

} // extern "C"

namespace
{

constexpr u32 FAT_RUN_LOOKAHEAD = 64;

/*
 * The walk of fat_get_cluster; on success *run describes the contiguous
 * run known to hold the cluster reached (a probe of id 0 when none is).
 */
int cluster_walk(inode *i, u32 wanted, u32 *fclus, u32 *dclus, fat_cache_probe *run)
{
	super_block *sb = i->sb;
	fat_fs_info *sbi = FAT_SB(sb);
	fat_incore_inode *fi = FAT_I(i);
	/* Longer than the largest file, or than the volume has clusters: it loops. */
	u32 limit = u32(min<s64>(sbi->max_bytes >> sbi->cluster_shift, sbi->max_cluster - 2));
	*fclus = 0;
	*dclus = fi->first_cluster;
	probe_reset(run, 0, *dclus);
	if (!fat_valid_cluster(sbi, *dclus)) {
		fat_error_ratelimited(sb, "%s: invalid start cluster (i_pos %lld, start %08x)",
				      "fat_get_cluster", (long long)fi->i_pos, *dclus);
		return -EIO;
	}
	if (!wanted)
		return 0;
	fat_cache_probe probe;
	if (cache_lookup(fi, wanted, &probe, fclus, dclus) < 0) {
		probe_reset(&probe, FAT_PROBE_DUMMY, FAT_PROBE_DUMMY);
	} else if (*fclus == wanted) {
		*run = probe; /* inside a cached run: nothing new to store */
		return 0;
	}

	fat_entry_cursor c;
	fat_cursor_init(&c);
	int ret = 0;
	while (*fclus < wanted) {
		if (*fclus > limit) {
			fat_error_ratelimited(sb,
					      "%s: detected the cluster chain loop (i_pos %lld)",
					      "fat_get_cluster", (long long)fi->i_pos);
			ret = -EIO;
			goto out;
		}
		ret = fat_ent_read(i, &c, *dclus);
		if (ret < 0)
			goto out;
		if (ret == int(FAT_ENT_FREE)) {
			fat_error_ratelimited(sb, "%s: invalid cluster chain (i_pos %lld)",
					      "fat_get_cluster", (long long)fi->i_pos);
			ret = -EIO;
			goto out;
		}
		if (u32(ret) == FAT_ENT_EOF) {
			cache_store(fi, &probe);
			goto out;
		}
		(*fclus)++;
		*dclus = u32(ret);
		if (!fat_valid_cluster(sbi, *dclus)) {
			/* A link past the volume: its cluster would be read outside it. */
			fat_error_ratelimited(sb, "%s: invalid cluster chain (i_pos %lld)",
					      "fat_get_cluster", (long long)fi->i_pos);
			ret = -EIO;
			goto out;
		}
		if (!probe_extends(&probe, *dclus))
			probe_reset(&probe, *fclus, *dclus);
	}
	/*
	 * Contiguous clusters right after the one reached join its run, as far
	 * as the FAT sector held goes: sequential access then walks once a sector.
	 * Anything else (a jump, the end, a free entry) just ends the look.
	 */
	for (u32 d = *dclus, k = 0; k < FAT_RUN_LOOKAHEAD; k++, d++) {
		u64 sector = c.nr_bhs ? c.bhs[0]->b_blocknr : 0;
		if (!fat_valid_cluster(sbi, d + 1) || fat_ent_read(i, &c, d) != int(d + 1) ||
		    !c.nr_bhs || c.bhs[0]->b_blocknr != sector)
			break;
		probe.run_length++;
	}
	ret = 0;
	cache_store(fi, &probe);
	*run = probe;
out:
	fat_cursor_release(&c);
	return ret;
}

} // namespace

extern "C" {

int fat_get_cluster(inode *i, u32 wanted, u32 *fclus, u32 *dclus)
{
	fat_cache_probe run;
	return cluster_walk(i, wanted, fclus, dclus, &run);
}

int fat_chain_length(inode *i, u32 *clusters)
{
	u32 fclus, dclus;
	int ret = fat_get_cluster(i, FAT_ENT_EOF, &fclus, &dclus);
	if (ret < 0)
		return ret;
	*clusters = fclus + 1;
	return 0;
}

bool fat_cache_hint_holds(inode *i, u32 fclus, u32 *dclus)
{
	fat_incore_inode *fi = FAT_I(i);
	spin_lock(&fi->cache_lock);
	bool hit = fi->hint_id == fi->cache_valid_id && fclus >= fi->hint_fclus &&
		   fclus - fi->hint_fclus <= fi->hint_length;
	*dclus = fi->hint_dclus + (fclus - fi->hint_fclus);
	spin_unlock(&fi->cache_lock);
	return hit;
}

void fat_cache_hint_appended(inode *i, u32 fclus, u32 dclus)
{
	fat_incore_inode *fi = FAT_I(i);
	spin_lock(&fi->cache_lock);
	if (fi->hint_id == fi->cache_valid_id && fclus == fi->hint_fclus + fi->hint_length + 1 &&
	    dclus == fi->hint_dclus + fi->hint_length + 1) {
		fi->hint_length++;
	} else {
		fi->hint_id = fi->cache_valid_id;
		fi->hint_fclus = fclus;
		fi->hint_dclus = dclus;
		fi->hint_length = 0;
	}
	spin_unlock(&fi->cache_lock);
}

s64 fat_bmap_cluster(inode *i, u32 fclus)
{
	fat_incore_inode *fi = FAT_I(i);
	if (!fi->first_cluster)
		return 0;
	u32 got, dclus;
	if (fat_cache_hint_holds(i, fclus, &dclus))
		return dclus;
	u32 id = load_once(fi->cache_valid_id);
	fat_cache_probe run;
	int ret = cluster_walk(i, fclus, &got, &dclus, &run);
	if (ret == 0) {
		/* The run is remembered unless the cache was emptied meanwhile. */
		spin_lock(&fi->cache_lock);
		if (fi->cache_valid_id == id && run.file_cluster <= fclus &&
		    fclus - run.file_cluster <= run.run_length) {
			fi->hint_id = id;
			fi->hint_fclus = run.file_cluster;
			fi->hint_dclus = run.device_cluster;
			fi->hint_length = run.run_length;
		}
		spin_unlock(&fi->cache_lock);
	}
	if (ret < 0)
		return ret;
	if (u32(ret) == FAT_ENT_EOF) {
		fat_error(i->sb, "%s: request beyond EOF (i_pos %lld)", "fat_bmap_cluster",
			  (long long)fi->i_pos);
		return -EIO;
	}
	return dclus;
}

int fat_map_block(inode *i, u64 sector, u64 *phys, u64 *count, bool create, bool for_bmap)
{
	fat_fs_info *sbi = FAT_SB(i->sb);
	fat_incore_inode *fi = FAT_I(i);
	*phys = 0;
	*count = 0;
	if (fat_is_fixed_root(i)) {
		if (sector < (u64(sbi->root_entries) >> sbi->dir_per_sector_bits)) {
			*phys = sbi->root_start + sector;
			*count = 1;
		}
		return 0;
	}
	u32 bits = sbi->sector_bits;
	u64 last;
	if (for_bmap) {
		last = i->blocks >> (bits - 9);
	} else {
		last = u64(i->size + sbi->sector_size - 1) >> bits;
		if (sector >= last) {
			if (!create)
				return 0;
			last = u64(fi->reserved_size + sbi->sector_size - 1) >> bits;
		}
	}
	if (sector >= last)
		return 0;
	u32 fclus = u32(sector >> (sbi->cluster_shift - bits));
	u32 offset = u32(sector & (sbi->sectors_per_cluster - 1));
	s64 dclus = fat_bmap_cluster(i, fclus);
	if (dclus < 0)
		return int(dclus);
	if (dclus) {
		*phys = fat_cluster_sector(sbi, u32(dclus)) + offset;
		*count = min<u64>(sbi->sectors_per_cluster - offset, last - sector);
	}
	return 0;
}

int fat_io_map_block(inode *i, u64 sector, buffer_head *bh, int create)
{
	super_block *sb = i->sb;
	fat_fs_info *sbi = FAT_SB(sb);
	fat_incore_inode *fi = FAT_I(i);
	u64 wanted = bh->b_size >> i->blkbits;
	u64 phys, count;
	TRY(fat_map_block(i, sector, &phys, &count, create, false));
	if (phys) {
		map_buffer(i, bh, phys);
		wanted = min(wanted, count);
		bh->b_size = u32(wanted << i->blkbits);
		return 0;
	}
	if (!create)
		return 0;
	if (sector != u64(fi->reserved_size) >> sbi->sector_bits) {
		fat_error(sb, "corrupted file size (i_pos %lld, %lld)", (long long)fi->i_pos,
			  (long long)fi->reserved_size);
		return -EIO;
	}
	u64 last = i->blocks >> (sbi->sector_bits - 9);
	u32 offset = u32(sector & (sbi->sectors_per_cluster - 1));
	/* A cluster reserved by fallocate may already cover it. */
	if (!offset && sector >= last)
		TRY(fat_append_cluster(i));
	wanted = min<u64>(sbi->sectors_per_cluster - offset, wanted);
	fi->reserved_size += s64(wanted) << sbi->sector_bits;
	/* Mapped again: the sector now lies below the reserved size, in the chain's last cluster.
	 */
	s64 dclus = fat_bmap_cluster(i, u32(sector >> (sbi->cluster_shift - sbi->sector_bits)));
	if (dclus < 0)
		return int(dclus);
	phys = dclus ? fat_cluster_sector(sbi, u32(dclus)) + offset : 0;
	count = wanted;
	if (!phys) {
		fat_error(sb, "invalid FAT chain (i_pos %lld, last_block %llu)",
			  (long long)fi->i_pos, (unsigned long long)last);
		return -EIO;
	}
	buffer_set(bh, BH_new);
	map_buffer(i, bh, phys);
	bh->b_size = u32(wanted << i->blkbits);
	return 0;
}

int fat_bmap_map_block(inode *i, u64 sector, buffer_head *bh, int create)
{
	BUG_ON(create);
	u64 wanted = bh->b_size >> i->blkbits;
	u64 phys, count;
	TRY(fat_map_block(i, sector, &phys, &count, false, true));
	if (phys) {
		map_buffer(i, bh, phys);
		wanted = min(wanted, count);
	}
	bh->b_size = u32(wanted << i->blkbits);
	return 0;
}

} // extern "C"
