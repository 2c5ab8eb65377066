/* Makes the kernel the tiny test guests boot: the packaged kernel's own
 * ELF image, taken out of its compressed boot image, when that image holds
 * an LZ4 payload whose ELF carries the entry note of the direct 32-bit
 * boot (the one QEMU enters an uncompressed kernel by); written with its
 * loadable segments only, each without its trailing zeros (memory size
 * unchanged: the loader fills them). Under emulation that boot skips the
 * decompressor and its relocation of the whole kernel, about a fifth of a
 * tiny guest's boot. Any other image is copied as it is.
 *   direct_kernel BOOT_IMAGE OUT
 * Build-time tool, no sanitizers. */
#include <elf.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define NOTE_PHYS32_ENTRY 18 /* the Xen note type QEMU looks for */

static unsigned char* ReadAll(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  size_t cap = 1 << 24, n = 0;
  unsigned char* buf = malloc(cap);
  for (size_t r; buf && (r = fread(buf + n, 1, cap - n, f)) > 0;) {
    n += r;
    if (n == cap) buf = realloc(buf, cap *= 2);
  }
  fclose(f);
  *size = n;
  return buf;
}

static uint32_t Le32(const unsigned char* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* One LZ4 block of `n` bytes at `in` appended to out[*len..cap); 0 when whole. */
static int Lz4Block(const unsigned char* in, size_t n, unsigned char* out, size_t cap,
                    size_t* len) {
  size_t i = 0, o = *len;
  while (i < n) {
    const unsigned token = in[i++];
    size_t lit = token >> 4;
    if (lit == 15)
      for (unsigned char b = 255; b == 255 && i < n; lit += b) b = in[i++];
    if (lit > n - i || lit > cap - o) return -1;
    memcpy(out + o, in + i, lit);
    i += lit;
    o += lit;
    if (i == n) break; /* the last sequence has literals only */
    if (n - i < 2) return -1;
    const size_t off = in[i] | (size_t)in[i + 1] << 8;
    i += 2;
    size_t match = token & 15;
    if (match == 15)
      for (unsigned char b = 255; b == 255 && i < n; match += b) b = in[i++];
    match += 4;
    if (off == 0 || off > o || match > cap - o) return -1;
    for (size_t k = 0; k < match; ++k, ++o) out[o] = out[o - off];
  }
  *len = o;
  return 0;
}

/* The legacy LZ4 stream at in[0..n) (magic, then blocks each after its
 * 4-byte size; the kernel appends its 4-byte length) into a new buffer. */
static unsigned char* Lz4Legacy(const unsigned char* in, size_t n, size_t* out_len) {
  if (n < 8 || Le32(in) != 0x184C2102) return NULL;
  const size_t want = Le32(in + n - 4);
  unsigned char* out = malloc(want ? want : 1);
  size_t i = 4, len = 0;
  while (out && i + 4 <= n) {
    const uint32_t bs = Le32(in + i);
    if (bs == 0x184C2102) { /* a new stream */
      i += 4;
      continue;
    }
    if (bs > n - i - 4) break; /* the length trailer */
    if (Lz4Block(in + i + 4, bs, out, want, &len) != 0) {
      free(out);
      return NULL;
    }
    i += 4 + (size_t)bs;
  }
  if (out && len != want) {
    free(out);
    return NULL;
  }
  *out_len = len;
  return out;
}

/* Whether the note area holds the direct boot's entry note. */
static int HasEntryNote(const unsigned char* p, size_t n) {
  size_t i = 0;
  while (i + sizeof(Elf64_Nhdr) <= n) {
    const Elf64_Nhdr* h = (const Elf64_Nhdr*)(p + i);
    const size_t name = (h->n_namesz + 3) & ~(size_t)3, desc = (h->n_descsz + 3) & ~(size_t)3;
    if (h->n_namesz == 4 && i + sizeof(*h) + 4 <= n && memcmp(p + i + sizeof(*h), "Xen", 4) == 0 &&
        h->n_type == NOTE_PHYS32_ENTRY)
      return 1;
    i += sizeof(*h) + name + desc;
  }
  return 0;
}

/* The ELF `e` (size n) written compact to `out`; 0 when it is a 64-bit
 * x86 executable with the entry note and was written. */
static int WriteCompact(const unsigned char* e, size_t n, const char* out) {
  if (n < sizeof(Elf64_Ehdr) || memcmp(e, ELFMAG, SELFMAG) != 0 || e[EI_CLASS] != ELFCLASS64)
    return -1;
  Elf64_Ehdr eh;
  memcpy(&eh, e, sizeof(eh));
  if (eh.e_machine != EM_X86_64 || eh.e_type != ET_EXEC || eh.e_phentsize != sizeof(Elf64_Phdr) ||
      eh.e_phoff > n || (size_t)eh.e_phnum * sizeof(Elf64_Phdr) > n - eh.e_phoff)
    return -1;
  Elf64_Phdr ph[64];
  if (eh.e_phnum > 64) return -1;
  memcpy(ph, e + eh.e_phoff, eh.e_phnum * sizeof(Elf64_Phdr));
  int note = 0;
  for (int k = 0; k < eh.e_phnum; ++k) {
    if (ph[k].p_offset > n || ph[k].p_filesz > n - ph[k].p_offset) return -1;
    if (ph[k].p_type == PT_NOTE && HasEntryNote(e + ph[k].p_offset, ph[k].p_filesz)) note = 1;
  }
  if (!note) return -1;
  /* Kept: the loadable segments and the notes; the data after the headers. */
  Elf64_Phdr keep[64];
  const unsigned char* data[64];
  int m = 0;
  uint64_t off = sizeof(Elf64_Ehdr);
  for (int k = 0; k < eh.e_phnum; ++k)
    if (ph[k].p_type == PT_LOAD || ph[k].p_type == PT_NOTE) keep[m++] = ph[k];
  off += (uint64_t)m * sizeof(Elf64_Phdr);
  for (int k = 0; k < m; ++k) {
    data[k] = e + keep[k].p_offset;
    uint64_t size = keep[k].p_filesz;
    if (keep[k].p_type == PT_LOAD)
      while (size > 0 && data[k][size - 1] == 0) --size;
    off = (off + 15) & ~(uint64_t)15;
    keep[k].p_offset = off;
    keep[k].p_filesz = size;
    off += size;
  }
  eh.e_phoff = sizeof(Elf64_Ehdr);
  eh.e_phnum = (Elf64_Half)m;
  eh.e_shoff = 0;
  eh.e_shnum = 0;
  eh.e_shstrndx = SHN_UNDEF;
  char tmp[4096];
  snprintf(tmp, sizeof(tmp), "%s.tmp", out);
  FILE* f = fopen(tmp, "wb");
  if (!f) return -2;
  int ok = fwrite(&eh, sizeof(eh), 1, f) == 1 && fwrite(keep, sizeof(Elf64_Phdr), m, f) == (size_t)m;
  uint64_t at = sizeof(Elf64_Ehdr) + (uint64_t)m * sizeof(Elf64_Phdr);
  static const unsigned char zeros[16];
  for (int k = 0; ok && k < m; ++k) {
    ok = fwrite(zeros, 1, keep[k].p_offset - at, f) == keep[k].p_offset - at &&
         fwrite(data[k], 1, keep[k].p_filesz, f) == keep[k].p_filesz;
    at = keep[k].p_offset + keep[k].p_filesz;
  }
  ok = fclose(f) == 0 && ok;
  if (!ok || rename(tmp, out) != 0) {
    remove(tmp);
    return -2;
  }
  return 0;
}

static int CopyAs(const unsigned char* d, size_t n, const char* out) {
  char tmp[4096];
  snprintf(tmp, sizeof(tmp), "%s.tmp", out);
  FILE* f = fopen(tmp, "wb");
  if (!f) return -1;
  int ok = fwrite(d, 1, n, f) == n;
  ok = fclose(f) == 0 && ok;
  if (!ok || rename(tmp, out) != 0) {
    remove(tmp);
    return -1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: direct_kernel BOOT_IMAGE OUT\n");
    return 2;
  }
  size_t n = 0;
  unsigned char* d = ReadAll(argv[1], &n);
  if (!d || n < 0x250) {
    fprintf(stderr, "direct_kernel: %s: not readable as a kernel boot image\n", argv[1]);
    return 1;
  }
  /* The boot protocol's header: the payload after the setup sectors. */
  const char* why = "no LZ4 payload";
  if (memcmp(d + 0x202, "HdrS", 4) == 0) {
    const size_t sects = d[0x1f1] ? d[0x1f1] : 4;
    const size_t at = (sects + 1) * 512 + Le32(d + 0x248), len = Le32(d + 0x24c);
    size_t elf_len = 0;
    unsigned char* elf = at <= n && len <= n - at ? Lz4Legacy(d + at, len, &elf_len) : NULL;
    if (elf) {
      const int rc = WriteCompact(elf, elf_len, argv[2]);
      free(elf);
      if (rc == 0) return 0;
      if (rc == -2) {
        fprintf(stderr, "direct_kernel: %s: not written\n", argv[2]);
        return 1;
      }
      why = "its ELF has no direct boot entry";
    }
  }
  fprintf(stderr, "direct_kernel: %s: %s, copied as it is\n", argv[1], why);
  if (CopyAs(d, n, argv[2]) != 0) {
    fprintf(stderr, "direct_kernel: %s: not written\n", argv[2]);
    return 1;
  }
  return 0;
}
