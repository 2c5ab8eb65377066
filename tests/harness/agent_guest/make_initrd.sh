#!/bin/sh
# Makes the initramfs of the test guest with a guest agent: the init program
# ($1), the packaged QEMU guest agent with the libraries it loads, an ext4
# image for it to freeze, and the kernel modules of virtio-serial, the loop
# device and the ACPI button of the packaged kernel (the first
# /boot/vmlinuz-*), written as a cpio archive to $2.
set -eu
init=$1
out=$2
agent=/usr/sbin/qemu-ga
kernel=$(ls /boot/vmlinuz-* 2>/dev/null | head -n 1)
if [ ! -x "$agent" ] || [ -z "$kernel" ]; then
  echo "make_initrd.sh: needs $agent and a packaged kernel (scripts/install-deps.sh)" >&2
  exit 1
fi
version=${kernel#/boot/vmlinuz-}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
install -D -m 0755 "$init" "$stage/init"
install -D -m 0755 "$agent" "$stage$agent"
for lib in $(ldd "$agent" | awk '/=> \//{print $3} /^\t\//{print $1}'); do
  install -D -m 0755 "$(readlink -f "$lib")" "$stage$lib"
done
n=0
for m in virtio/virtio_ring virtio/virtio virtio/virtio_pci_modern_dev \
         virtio/virtio_pci_legacy_dev virtio/virtio_pci char/virtio_console; do
  cp "/lib/modules/$version/kernel/drivers/$m.ko" "$stage/m$n.ko"
  n=$((n + 1))
done
# A file system for the agent to freeze: an ext4 image (ext4 is built into
# the kernel) that the init mounts through a loop device.
cp "/lib/modules/$version/kernel/drivers/block/loop.ko" "$stage/loop.ko"
mke2fs -q -t ext4 -F "$stage/fs.img" 2M
if [ -f "/lib/modules/$version/kernel/drivers/acpi/button.ko" ]; then
  cp "/lib/modules/$version/kernel/drivers/acpi/button.ko" "$stage/button.ko"
fi
(cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) > "$out.tmp"
mv "$out.tmp" "$out"
