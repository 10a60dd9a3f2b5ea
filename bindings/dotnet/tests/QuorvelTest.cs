// QuorvelTest.cs -- the .NET binding against the real module: the worked examples that
// follow from each operation's comment in include/quorvel.h, through the checked wrappers
// (and so through the declarations), and the wrappers refusing what the module would
// misread, before any call.
using System;
using System.Collections.Generic;
using System.Linq;
using Quorvel;

static class QuorvelTest
{
    static int passed, failed;

    static void Check(string what, bool ok, string detail = "")
    {
        if (ok) { ++passed; Console.WriteLine("ok: " + what); }
        else { ++failed; Console.WriteLine("FAILED: " + what + (detail.Length > 0 ? ": " + detail : "")); }
    }

    static void Same(string what, byte[] got, params byte[] want)
    {
        Check(what, got.SequenceEqual(want), "got " + string.Join(",", got) + ", want " + string.Join(",", want));
    }

    static byte[] Grey(short[] samples, short lower, short upper)
    {
        var pixels = new byte[samples.Length * 3];
        Operations.Render(samples, samples.Length, 1, null, null, null, 0.5f, lower, upper, pixels);
        return Enumerable.Range(0, samples.Length).Select(p => pixels[3 * p]).ToArray();
    }

    static void Render()
    {
        // grey: 0 at or below the lower bound, 255 at or above the upper, else
        // ((v - lower)*255)/(upper - lower) in int32.
        Same("render: the grey window 0..100", Grey(new short[] { -5, 0, 1, 50, 99, 100, 300 }, 0, 100),
             0, 0, 2, 127, 252, 255, 255);
        Same("render: equal bounds are a threshold", Grey(new short[] { 39, 40, 41 }, 40, 40), 0, 0, 255);
        Same("render: upper below lower is the same threshold", Grey(new short[] { 5, 40, 41, 50 }, 40, 10),
             0, 0, 255, 255);
        Same("render: the whole int16 range", Grey(new short[] { -32768, -32767, 0, 32766, 32767 }, -32768, 32767),
             0, 0, 127, 254, 255);

        // Sample 100 through the window 0..255 is grey 100. Label 1 goes through colour
        // index 3; at opacity 0.5 each byte is trunc(component*0.5 + 50).
        var colours = new uint[] { 0, 0, 0, 0x00FF0000 };
        var index = new byte[256];
        index[1] = 3;
        var pixels = new byte[6];
        Operations.Render(new short[] { 100, 100 }, 2, 1, new byte[] { 1, 0 }, colours, index, 0.5f, 0, 255, pixels);
        Same("render: red at half opacity over grey 100, bytes blue green red", pixels, 50, 50, 177, 100, 100, 100);
        colours[3] = 0xFF000000;  // bits 24-31 are cleared: no colour
        Operations.Render(new short[] { 100, 100 }, 2, 1, new byte[] { 1, 0 }, colours, index, 0.5f, 0, 255, pixels);
        Same("render: a colour of the top byte only is no colour", pixels, 100, 100, 100, 100, 100, 100);
        colours[3] = 0x00123456;
        Operations.Render(new short[] { 100 }, 1, 1, new byte[] { 1 }, colours, index, 1.0f, 0, 255, pixels);
        Same("render: opacity 1 is the colour", pixels.Take(3).ToArray(), 0x56, 0x34, 0x12);
    }

    static void Blend()
    {
        // Every byte becomes trunc(base*alpha + blend*(1 - alpha)), (1 - alpha) in double.
        var cases = new[] {
            new { what = "alpha 0.25", alpha = 0.25f, a = (byte)200, b = (byte)100, want = (byte)125 },
            new { what = "alpha 0.3 truncates just under 17", alpha = 0.3f, a = (byte)10, b = (byte)20, want = (byte)16 },
            new { what = "alpha 1 gives the base", alpha = 1.0f, a = (byte)77, b = (byte)200, want = (byte)77 },
            new { what = "alpha 0 gives the blend", alpha = 0.0f, a = (byte)77, b = (byte)200, want = (byte)200 },
        };
        foreach (var c in cases)
            foreach (int depth in new[] { 3, 4 })
            {
                var output = new byte[2 * depth];
                Operations.Blend(Enumerable.Repeat(c.a, 2 * depth).ToArray(), Enumerable.Repeat(c.b, 2 * depth).ToArray(),
                                 output, depth, c.alpha, 1, 2, 3);
                Same("blend: " + c.what + ", " + depth + " bytes a pixel", output, Enumerable.Repeat(c.want, 2 * depth).ToArray());
            }
        // A blend pixel whose bytes 2, 1, 0 are the key's red, green, blue keeps the base
        // pixel whole, fourth byte included; out may be the blend image itself.
        var baseImage = new byte[] { 10, 20, 30, 40, 10, 20, 30, 40 };
        var blendImage = new byte[] { 3, 2, 1, 99, 4, 2, 1, 100 };
        Operations.Blend(baseImage, blendImage, blendImage, 4, 0.5f, 1, 2, 3);
        Same("blend: a key pixel copies the base whole, in place over the blend", blendImage,
             10, 20, 30, 40, 7, 11, 15, 70);
    }

    static void Capture()
    {
        // mask[p] = value where bytes 2, 1, 0 of pixel p are red, green, blue; the fourth
        // byte is ignored and other mask bytes keep their contents.
        var pixels = new byte[] { 30, 20, 10, 1, 30, 20, 10, 200, 10, 20, 30, 0, 30, 20, 11, 0 };
        var mask = new byte[] { 0, 5, 5, 5 };
        Operations.Capture(pixels, 2, 2, 4, 10, 20, 30, mask, 9);
        Same("capture: exact colour matches only, whatever the fourth byte", mask, 9, 9, 5, 5);
        var rgb = new byte[] { 30, 20, 10, 30, 20, 10 };
        var mask3 = new byte[2];
        Operations.Capture(rgb, 2, 1, 3, 10, 20, 30, mask3, 4);
        Same("capture: 3-byte pixels", mask3, 4, 4);
    }

    static void Masks()
    {
        var slices = new[] { new byte[] { 0, 3, 0, 200 }, new byte[] { 1, 0, 0, 0 } };
        Operations.SetLabel(slices, 7, 2, 2);
        Same("set label: marked bytes take the value, zeros stay", slices.SelectMany(s => s).ToArray(),
             0, 7, 0, 7, 7, 0, 0, 0);
        Operations.SetLabel(slices, 0, 2, 2);
        Same("set label: value 0 erases", slices.SelectMany(s => s).ToArray(), 0, 0, 0, 0, 0, 0, 0, 0);

        // value where any source is marked, else 0; a target slice that is the same slice
        // of a source keeps its marks (as value).
        var a = new[] { new byte[] { 1, 0, 0, 0 }, new byte[] { 0, 0, 0, 0 } };
        var b = new[] { new byte[] { 0, 0, 9, 0 }, new byte[] { 0, 4, 0, 0 } };
        var target = new[] { new byte[4], new byte[4] };
        Operations.Merge(new[] { a, b }, target, 5, 2, 2);
        Same("merge: value where any source is marked", target.SelectMany(s => s).ToArray(), 5, 0, 5, 0, 0, 5, 0, 0);
        Operations.Merge(new[] { b, a }, a, 6, 2, 2);
        Same("merge: in place, the target keeps its own marks", a.SelectMany(s => s).ToArray(), 6, 0, 6, 0, 0, 6, 0, 0);
        Operations.Merge(new byte[0][][], target, 5, 2, 2);
        Same("merge: no sources clears the target", target.SelectMany(s => s).ToArray(), 0, 0, 0, 0, 0, 0, 0, 0);

        // each target byte is the first non-zero plane's value, or 0; target may be a plane.
        var high = new byte[] { 0, 2, 0, 0 };
        var low = new byte[] { 5, 6, 0, 0 };
        var composed = new byte[] { 9, 9, 9, 9 };
        Operations.ComposeByPriority(new[] { high, low }, composed, 2, 2);
        Same("compose: the first plane marked wins, every byte written", composed, 5, 2, 0, 0);
        Operations.ComposeByPriority(new[] { high, low }, low, 2, 2);
        Same("compose: into one of the planes", low, 5, 2, 0, 0);
        Operations.ComposeByPriority(new byte[0][], composed, 2, 2);
        Same("compose: no planes writes zeros", composed, 0, 0, 0, 0);
    }

    static void Volume()
    {
        var slices = new[] { new byte[] { 1, 0, 0, 0 }, new byte[4], new byte[] { 1, 1, 1, 1 } };
        foreach (bool improved in new[] { true, false })
        {
            string variant = improved ? "improved" : "simple";
            MaskVolume v = Operations.MeasureVolume(slices, 2, 2, 0.5f, 0.5f, 2.0f, improved);
            Check("volume, " + variant + ": 2 non-empty slices, 2*(0.25 + 1) mm3",
                  v.NonEmptySlices == 2 && v.Mm3 == 2.5 && v.Ml == 0.0025, v.NonEmptySlices + " " + v.Mm3);
            v = Operations.MeasureVolume(new[] { new byte[4] }, 2, 2, 1, 1, 3, improved);
            Check("volume, " + variant + ": nothing marked is 0 slices and 0.0", v.NonEmptySlices == 0 && v.Mm3 == 0.0);
        }
        // The improved variant is in mm^3: the x spacing counts once.
        MaskVolume once = Operations.MeasureVolume(new[] { new byte[] { 1 } }, 1, 1, 2, 1, 1);
        Check("volume: spacing x counts once", once.Mm3 == 2.0, once.Mm3.ToString());
        // Any number of non-empty slices is summed, past the 512 of an earlier table.
        var many = Enumerable.Range(0, 600).Select(_ => new byte[] { 1 }).ToArray();
        MaskVolume all = Operations.MeasureVolume(many, 1, 1, 1, 1, 1);
        Check("volume: 600 non-empty slices", all.NonEmptySlices == 600 && all.Mm3 == 600.0, all.Mm3.ToString());
        // The simple variant rounds the running area sum to single precision after every
        // slice; the improved one rounds each slice's area and sums in double.
        var three = Enumerable.Range(0, 3).Select(_ => new byte[] { 1, 1, 1, 0 }).ToArray();
        float spacing = 0.3f, areaSum = 0.0f;
        double total = 0.0;
        for (int s = 0; s < 3; ++s)
        {
            areaSum = (float)((3 * (double)spacing) * spacing + areaSum);
            total = 1.0 * (double)(float)((3 * (double)spacing) * spacing) + total;
        }
        MaskVolume simple = Operations.MeasureVolume(three, 2, 2, spacing, spacing, 1, false);
        MaskVolume improvedSum = Operations.MeasureVolume(three, 2, 2, spacing, spacing, 1, true);
        Check("volume: simple and improved round as the header says, and differ here",
              simple.Mm3 == 1.0 * areaSum && improvedSum.Mm3 == total && simple.Mm3 != improvedSum.Mm3,
              simple.Mm3.ToString("R") + " " + improvedSum.Mm3.ToString("R"));
    }

    static void Refusals()
    {
        var slices = new[] { new byte[4], new byte[4] };
        var refusals = new List<KeyValuePair<string, Action>> {
            Case("render: pixelData shorter than width*height*3",
                 () => Operations.Render(new short[4], 2, 2, null, null, null, 0.5f, 0, 9, new byte[11])),
            Case("render: samples shorter than the plane",
                 () => Operations.Render(new short[3], 2, 2, null, null, null, 0.5f, 0, 9, new byte[12])),
            Case("render: a label beyond labelColorIndex",
                 () => Operations.Render(new short[1], 1, 1, new byte[] { 9 }, new uint[1], new byte[9], 0.5f, 0, 9, new byte[3])),
            Case("render: a colour index beyond colorTable",
                 () => Operations.Render(new short[1], 1, 1, new byte[] { 1 }, new uint[2], new byte[] { 0, 2 }, 0.5f, 0, 9, new byte[3])),
            Case("render: opacity NaN", () => Operations.Render(new short[1], 1, 1, null, null, null, float.NaN, 0, 9, new byte[3])),
            Case("render: negative width", () => Operations.Render(new short[1], -1, 1, null, null, null, 0.5f, 0, 9, new byte[3])),
            Case("blend: images of different lengths", () => Operations.Blend(new byte[6], new byte[3], new byte[6], 3, 0.5f, 0, 0, 0)),
            Case("blend: 2 bytes a pixel", () => Operations.Blend(new byte[6], new byte[6], new byte[6], 2, 0.5f, 0, 0, 0)),
            Case("blend: alpha above 1", () => Operations.Blend(new byte[6], new byte[6], new byte[6], 3, 1.5f, 0, 0, 0)),
            Case("blend: no output", () => Operations.Blend(new byte[6], new byte[6], null, 3, 0.5f, 0, 0, 0)),
            Case("capture: pixels shorter than the plane", () => Operations.Capture(new byte[11], 2, 2, 3, 0, 0, 0, new byte[4], 1)),
            Case("capture: mask is the pixels", () => { var p = new byte[12]; Operations.Capture(p, 2, 2, 3, 0, 0, 0, p, 1); }),
            Case("set label: a short slice", () => Operations.SetLabel(new[] { new byte[4], new byte[3] }, 1, 2, 2)),
            Case("set label: a missing slice", () => Operations.SetLabel(new[] { new byte[4], null }, 1, 2, 2)),
            Case("merge: a source with fewer slices", () => Operations.Merge(new[] { new[] { new byte[4] } }, slices, 1, 2, 2)),
            Case("merge: a target slice that is another slice of a source",
                 () => Operations.Merge(new[] { new[] { slices[1], slices[0] } }, slices, 1, 2, 2)),
            Case("merge: one target slice twice", () => Operations.Merge(new byte[0][][], new[] { slices[0], slices[0] }, 1, 2, 2)),
            Case("compose: a short plane", () => Operations.ComposeByPriority(new[] { new byte[3] }, new byte[4], 2, 2)),
            Case("compose: a short target", () => Operations.ComposeByPriority(new[] { new byte[4] }, new byte[3], 2, 2)),
            Case("volume: zero slice thickness", () => Operations.MeasureVolume(slices, 2, 2, 1, 1, 0)),
            Case("volume: infinite spacing", () => Operations.MeasureVolume(slices, 2, 2, float.PositiveInfinity, 1, 1)),
        };
        foreach (var refusal in refusals)
        {
            string outcome = "no exception";
            try { refusal.Value(); }
            catch (ArgumentException error) { outcome = null; Console.WriteLine("     " + error.ParamName + ": " + error.Message.Split('\n')[0]); }
            catch (Exception error) { outcome = error.GetType().Name; }
            Check("refused: " + refusal.Key, outcome == null, outcome);
        }
    }

    static KeyValuePair<string, Action> Case(string what, Action call)
    {
        return new KeyValuePair<string, Action>(what, call);
    }

    // The module tells its version as the header states it (passed in by the test's
    // environment from the build).
    static void ModuleVersion()
    {
        string want = Environment.GetEnvironmentVariable("QUORVEL_VERSION");
        Check("the module's version is the build's (" + want + ")", Module.Version == want,
              Module.Version + " from " + Module.Path);
    }

    static int Main()
    {
        try
        {
            ModuleVersion();
            Render();
            Blend();
            Capture();
            Masks();
            Volume();
            Refusals();
        }
        catch (Exception error)
        {
            ++failed;
            Console.WriteLine("FAILED: " + error);
        }
        Console.WriteLine(passed + " passed, " + failed + " failed");
        return failed == 0 ? 0 : 1;
    }
}
