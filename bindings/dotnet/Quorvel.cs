// Quorvel.cs -- the Quorvel module from .NET: its eight exports declared exactly as
// include/quorvel.h declares them, and checked wrappers over managed arrays.
//
// The module is loaded by the name "Quorvel": Quorvel.dll on Windows (beside the host's
// executable or on the DLL search path); on Linux under Mono, a dllmap to
// libQuorvel.so.1 (see Quorvel.dllmap.config). Compile this file into the host's own
// assembly, or into one not named Quorvel.dll, which is the native module's name.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;

namespace Quorvel
{
    /// <summary>
    /// The exports, argument for argument: int32_t is int, int16_t short, uint8_t byte,
    /// float float, and every pointer an IntPtr, mask volumes being pointers to arrays of
    /// plane pointers. Nothing here is checked, as nothing is in the module: every count
    /// and buffer must be right. Operations holds the checked forms.
    /// </summary>
    public static class NativeMethods
    {
        const string Module = "Quorvel";

        [DllImport(Module, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void E_AddAlphaBlendingImage(
            float alpha, int byteCount, int bytesPerPixel, IntPtr baseImage, IntPtr blendImage,
            byte keyRed, byte keyGreen, byte keyBlue, IntPtr outImage);

        [DllImport(Module, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void E_CalculateMaskVolume(
            IntPtr slices, int width, int height, int sliceCount, float pixelSpacingX,
            float pixelSpacingY, float reserved, float sliceThickness, out int outSliceCount,
            out double outVolume);

        [DllImport(Module, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void E_CalculateMaskVolumeImprovedVersion(
            IntPtr slices, int width, int height, int sliceCount, float pixelSpacingX,
            float pixelSpacingY, float reserved, float sliceThickness, out int outSliceCount,
            out double outVolume);

        [DllImport(Module, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void E_MakeOrderOfHighPriorityMask(
            IntPtr planes, int planeCount, IntPtr target, int width, int height);

        [DllImport(Module, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void E_MakePixelData(
            IntPtr samples, int width, int height, IntPtr labels, IntPtr colorTable,
            IntPtr labelColorIndex, float opacity, short windowUpper, short windowLower,
            IntPtr pixelData);

        [DllImport(Module, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void E_MergeMaskVolume(
            IntPtr sources, IntPtr target, byte value, int sourceCount, int width, int height,
            int sliceCount);

        [DllImport(Module, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void E_PixelDataToMaskData(
            IntPtr pixels, int color, IntPtr mask, byte value, int width, int height,
            int bytesPerPixel);

        [DllImport(Module, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void E_SetEqualMaskValue(
            IntPtr slices, byte value, int width, int height, int sliceCount);
    }

    /// <summary>Non-empty slices and the volume in mm^3 (and mL) of a mask volume.</summary>
    /// <summary>
    /// The module this process loaded and its version, as the module itself tells them (it
    /// exports the eight operations and nothing else): on Windows the version resource of the
    /// loaded Quorvel.dll, elsewhere the name of the file the loader resolved libQuorvel.so.1
    /// to (libQuorvel.so.MAJOR.MINOR.PATCH).
    /// </summary>
    public static class Module
    {
        /// <summary>The loaded module's file; loads it if no call has yet.</summary>
        public static string Path
        {
            get { return IsWindows ? WindowsPath() : ElfPath(); }
        }

        /// <summary>"1.0.0", or "unknown" where the module does not say.</summary>
        public static string Version
        {
            get
            {
                string path = Path;
                if (IsWindows)
                {
                    var info = System.Diagnostics.FileVersionInfo.GetVersionInfo(path);
                    return string.IsNullOrEmpty(info.FileVersion) ? "unknown" : info.FileVersion;
                }
                int at = path.LastIndexOf(".so.", StringComparison.Ordinal);
                return at < 0 ? "unknown" : path.Substring(at + 4);
            }
        }

        static bool IsWindows
        {
            get { return Environment.OSVersion.Platform == PlatformID.Win32NT; }
        }

        [DllImport("kernel32", CharSet = CharSet.Unicode, SetLastError = true)]
        static extern IntPtr LoadLibraryW(string name);
        [DllImport("kernel32", CharSet = CharSet.Unicode, SetLastError = true)]
        static extern uint GetModuleFileNameW(IntPtr module, System.Text.StringBuilder path, uint size);

        static string WindowsPath()
        {
            IntPtr module = LoadLibraryW("Quorvel.dll");  // the one already loaded, if any
            if (module == IntPtr.Zero) throw new DllNotFoundException("Quorvel.dll");
            var path = new System.Text.StringBuilder(32768);
            uint length = GetModuleFileNameW(module, path, (uint)path.Capacity);
            if (length == 0) throw new DllNotFoundException("Quorvel.dll");
            return path.ToString(0, (int)length);
        }

        [StructLayout(LayoutKind.Sequential)]
        struct DlInfo
        {
            public IntPtr FileName, FileBase, SymbolName, SymbolAddress;
        }
        [DllImport("libdl.so.2")]
        static extern IntPtr dlopen(string name, int flags);
        [DllImport("libdl.so.2")]
        static extern IntPtr dlsym(IntPtr module, string name);
        [DllImport("libdl.so.2")]
        static extern int dladdr(IntPtr address, out DlInfo info);
        [DllImport("libc.so.6")]
        static extern IntPtr realpath(string path, IntPtr resolved);
        [DllImport("libc.so.6")]
        static extern void free(IntPtr pointer);

        static string ElfPath()
        {
            const int Now = 2;
            IntPtr module = dlopen("libQuorvel.so.1", Now);  // the one already loaded, if any
            IntPtr address = module == IntPtr.Zero ? IntPtr.Zero : dlsym(module, "E_MakePixelData");
            DlInfo info;
            if (address == IntPtr.Zero || dladdr(address, out info) == 0 || info.FileName == IntPtr.Zero)
                throw new DllNotFoundException("libQuorvel.so.1");
            string path = Marshal.PtrToStringAnsi(info.FileName);
            IntPtr resolved = realpath(path, IntPtr.Zero);
            if (resolved == IntPtr.Zero) return path;
            string full = Marshal.PtrToStringAnsi(resolved);
            free(resolved);
            return full;
        }
    }

    public struct MaskVolume
    {
        public int NonEmptySlices;
        public double Mm3;
        public double Ml { get { return Mm3 / 1000.0; } }
    }

    /// <summary>
    /// The operations over managed arrays. Every length, count, range and alias is checked
    /// before the module is called (ArgumentNullException, ArgumentOutOfRangeException or
    /// ArgumentException naming the argument), and the arrays are pinned for the call.
    /// A plane is width*height bytes, row-major; a mask volume is one array per slice.
    /// Colour pixels are bytes blue, green, red (and a fourth byte).
    /// </summary>
    public static class Operations
    {
        /// <summary>Renders int16 samples through the window [windowLower, windowUpper]
        /// with label colours mixed over the grey, into pixelData (3 bytes a pixel).
        /// A label's colour is colorTable[labelColorIndex[label]] (0x??RRGGBB, 0 is none);
        /// labels null renders grey only. Note the bounds' order: lower first, unlike the
        /// export, which takes windowUpper before windowLower.</summary>
        public static void Render(short[] samples, int width, int height, byte[] labels,
                                  uint[] colorTable, byte[] labelColorIndex, float opacity,
                                  short windowLower, short windowUpper, byte[] pixelData)
        {
            long plane = PlaneSize(width, height);
            CheckLength(samples, "samples", plane);
            CheckLength(pixelData, "pixelData", plane * 3);
            CheckUnit(opacity, "opacity");
            if (labels == null)
            {
                labels = new byte[plane];
                colorTable = new uint[1];
                labelColorIndex = new byte[256];
            }
            CheckLength(labels, "labels", plane);
            if (colorTable == null) throw new ArgumentNullException("colorTable");
            if (labelColorIndex == null) throw new ArgumentNullException("labelColorIndex");
            // Only the labels present are looked up, so only they must be covered.
            var present = new bool[256];
            for (long p = 0; p < plane; ++p) present[labels[p]] = true;
            for (int label = 0; label < 256; ++label)
            {
                if (!present[label]) continue;
                if (label >= labelColorIndex.Length)
                    throw new ArgumentException(string.Format(
                        "labelColorIndex has {0} entries but labels holds label {1}",
                        labelColorIndex.Length, label), "labelColorIndex");
                if (labelColorIndex[label] >= colorTable.Length)
                    throw new ArgumentException(string.Format(
                        "colorTable has {0} entries but label {1} uses colour index {2}",
                        colorTable.Length, label, labelColorIndex[label]), "colorTable");
            }
            using (var pins = new Pins())
            {
                NativeMethods.E_MakePixelData(pins.Pin(samples), width, height, pins.Pin(labels),
                    pins.Pin(colorTable), pins.Pin(labelColorIndex), opacity, windowUpper,
                    windowLower, pins.Pin(pixelData));
            }
        }

        /// <summary>Lays blendImage over baseImage into outImage, three arrays of one length:
        /// pixels of blendImage in the key colour keep the base pixel whole, other bytes
        /// become trunc(base*alpha + blend*(1 - alpha)). outImage may be baseImage or
        /// blendImage.</summary>
        public static void Blend(byte[] baseImage, byte[] blendImage, byte[] outImage,
                                 int bytesPerPixel, float alpha, byte keyRed, byte keyGreen,
                                 byte keyBlue)
        {
            CheckNotNull(baseImage, "baseImage");
            CheckLength(blendImage, "blendImage", baseImage.Length, true);
            CheckLength(outImage, "outImage", baseImage.Length, true);
            CheckPixelBytes(bytesPerPixel);
            CheckUnit(alpha, "alpha");
            using (var pins = new Pins())
            {
                NativeMethods.E_AddAlphaBlendingImage(alpha, baseImage.Length, bytesPerPixel,
                    pins.Pin(baseImage), pins.Pin(blendImage), keyRed, keyGreen, keyBlue,
                    pins.Pin(outImage));
            }
        }

        /// <summary>mask[p] = value where pixel p is exactly (red, green, blue); other mask
        /// bytes keep theirs. mask may not be the pixels' array.</summary>
        public static void Capture(byte[] pixels, int width, int height, int bytesPerPixel,
                                   byte red, byte green, byte blue, byte[] mask, byte value)
        {
            long plane = PlaneSize(width, height);
            CheckPixelBytes(bytesPerPixel);
            CheckLength(pixels, "pixels", plane * bytesPerPixel);
            CheckLength(mask, "mask", plane);
            if (ReferenceEquals(mask, pixels))
                throw new ArgumentException("mask may not be the pixels' array", "mask");
            int color = red << 16 | green << 8 | blue;
            using (var pins = new Pins())
            {
                NativeMethods.E_PixelDataToMaskData(pins.Pin(pixels), color, pins.Pin(mask), value,
                    width, height, bytesPerPixel);
            }
        }

        /// <summary>Every marked (non-zero) byte of the mask volume becomes value, in place;
        /// value 0 erases it.</summary>
        public static void SetLabel(byte[][] slices, byte value, int width, int height)
        {
            long plane = PlaneSize(width, height);
            CheckSlices(slices, "slices", plane);
            using (var pins = new Pins())
            {
                NativeMethods.E_SetEqualMaskValue(pins.PinAll(slices), value, width, height,
                    slices.Length);
            }
        }

        /// <summary>Unites mask volumes: every byte of every target slice becomes value where
        /// any source is marked there, else 0 (no sources clears the target). sources[l][s]
        /// is slice s of source l. A target slice may be the same slice of a source (an
        /// in-place union keeps its marks, as value), but no other source slice.</summary>
        public static void Merge(byte[][][] sources, byte[][] target, byte value, int width,
                                 int height)
        {
            long plane = PlaneSize(width, height);
            if (sources == null) throw new ArgumentNullException("sources");
            CheckSlices(target, "target", plane);
            var targetSlice = new Dictionary<byte[], int>();
            for (int s = 0; s < target.Length; ++s)
            {
                if (targetSlice.ContainsKey(target[s]))
                    throw new ArgumentException(string.Format(
                        "target[{0}] is also target[{1}]", s, targetSlice[target[s]]), "target");
                targetSlice.Add(target[s], s);
            }
            for (int l = 0; l < sources.Length; ++l)
            {
                string name = string.Format("sources[{0}]", l);
                CheckSlices(sources[l], name, plane);
                if (sources[l].Length != target.Length)
                    throw new ArgumentException(string.Format("{0} has {1} slices but target has {2}",
                        name, sources[l].Length, target.Length), "sources");
                for (int s = 0; s < target.Length; ++s)
                {
                    int written;
                    // A later slice's write would change what an earlier one still reads.
                    if (targetSlice.TryGetValue(sources[l][s], out written) && written != s)
                        throw new ArgumentException(string.Format(
                            "{0}[{1}] is target[{2}]; a target slice may only be the same slice of a source",
                            name, s, written), "sources");
                }
            }
            using (var pins = new Pins())
            {
                var volumes = new IntPtr[sources.Length];
                for (int l = 0; l < sources.Length; ++l) volumes[l] = pins.PinAll(sources[l]);
                NativeMethods.E_MergeMaskVolume(pins.Pin(volumes), pins.PinAll(target), value,
                    sources.Length, width, height, target.Length);
            }
        }

        /// <summary>Composes planes by priority into target: each byte is the value of the
        /// first plane that is non-zero there, else 0. target may be one of the planes.</summary>
        public static void ComposeByPriority(byte[][] planes, byte[] target, int width, int height)
        {
            long plane = PlaneSize(width, height);
            CheckSlices(planes, "planes", plane);
            CheckLength(target, "target", plane);
            using (var pins = new Pins())
            {
                NativeMethods.E_MakeOrderOfHighPriorityMask(pins.PinAll(planes), planes.Length,
                    pins.Pin(target), width, height);
            }
        }

        /// <summary>The non-empty slices and volume of a mask volume at the voxel size
        /// (spacingX, spacingY, sliceThickness) in mm: the improved variant, or the simple
        /// one, whose running area sum is rounded to single precision.</summary>
        public static MaskVolume MeasureVolume(byte[][] slices, int width, int height,
                                               float spacingX, float spacingY,
                                               float sliceThickness, bool improved = true)
        {
            long plane = PlaneSize(width, height);
            CheckSlices(slices, "slices", plane);
            CheckSpacing(spacingX, "spacingX");
            CheckSpacing(spacingY, "spacingY");
            CheckSpacing(sliceThickness, "sliceThickness");
            var result = new MaskVolume();
            using (var pins = new Pins())
            {
                IntPtr pointers = pins.PinAll(slices);
                if (improved)
                    NativeMethods.E_CalculateMaskVolumeImprovedVersion(pointers, width, height,
                        slices.Length, spacingX, spacingY, 0.0f, sliceThickness,
                        out result.NonEmptySlices, out result.Mm3);
                else
                    NativeMethods.E_CalculateMaskVolume(pointers, width, height, slices.Length,
                        spacingX, spacingY, 0.0f, sliceThickness, out result.NonEmptySlices,
                        out result.Mm3);
            }
            return result;
        }

        static long PlaneSize(int width, int height)
        {
            if (width < 0) throw new ArgumentOutOfRangeException("width", width, "must not be negative");
            if (height < 0) throw new ArgumentOutOfRangeException("height", height, "must not be negative");
            return (long)width * height;
        }

        static void CheckNotNull(Array array, string name)
        {
            if (array == null) throw new ArgumentNullException(name);
        }

        static void CheckLength(Array array, string name, long needed, bool exactly = false)
        {
            CheckNotNull(array, name);
            if (exactly ? array.LongLength != needed : array.LongLength < needed)
                throw new ArgumentException(string.Format("{0} has {1} elements; {2} {3} needed",
                    name, array.LongLength, exactly ? "exactly" : "at least", needed), name);
        }

        static void CheckSlices(byte[][] slices, string name, long plane)
        {
            CheckNotNull(slices, name);
            for (int s = 0; s < slices.Length; ++s)
                CheckLength(slices[s], string.Format("{0}[{1}]", name, s), plane);
        }

        static void CheckPixelBytes(int bytesPerPixel)
        {
            if (bytesPerPixel != 3 && bytesPerPixel != 4)
                throw new ArgumentOutOfRangeException("bytesPerPixel", bytesPerPixel, "must be 3 or 4");
        }

        static void CheckUnit(float weight, string name)
        {
            if (!(weight >= 0.0f && weight <= 1.0f))  // false for NaN too
                throw new ArgumentOutOfRangeException(name, weight, "must be in [0, 1]");
        }

        static void CheckSpacing(float size, string name)
        {
            if (!(size > 0.0f) || float.IsInfinity(size))
                throw new ArgumentOutOfRangeException(name, size, "must be finite and positive");
        }

        /// <summary>Arrays pinned for the length of one call.</summary>
        sealed class Pins : IDisposable
        {
            readonly List<GCHandle> handles = new List<GCHandle>();

            public IntPtr Pin(Array array)
            {
                GCHandle handle = GCHandle.Alloc(array, GCHandleType.Pinned);
                handles.Add(handle);
                return handle.AddrOfPinnedObject();
            }

            // The address of a pinned array of the addresses of the pinned arrays.
            public IntPtr PinAll(byte[][] arrays)
            {
                var pointers = new IntPtr[arrays.Length];
                for (int i = 0; i < arrays.Length; ++i) pointers[i] = Pin(arrays[i]);
                return Pin(pointers);
            }

            public void Dispose()
            {
                foreach (GCHandle handle in handles) handle.Free();
                handles.Clear();
            }
        }
    }
}
