// opencv_peers.cc -- the nearest OpenCV pipeline of each benchmark case, on one thread.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "peers.h"

namespace quorvel_bench {

// Each factory captures its shared buffers and sizes by value and returns a closure that wraps
// those buffers in cv::Mat headers, without copying pixels, and runs one OpenCV pipeline over them
// per call. The captured pointers keep the containers alive as long as the closure; for planes,
// that covers the list of pointers but not the bytes they point to. Setting the thread count to 0
// turns off OpenCV's own threading, so it has to happen before a peer is timed.
void InitPeers() { cv::setNumThreads(0); }

Peer VolumePeer(Planes planes, int w, int h) {
  return [=] {
    int nonEmpty = 0;
    double total = 0;
    for (uint8_t* p : *planes) {
      const int marked = cv::countNonZero(cv::Mat(h, w, CV_8U, p));
      nonEmpty += marked != 0;
      total += 2.5 * (marked * 0.7 * 0.7);
    }
    benchmark::DoNotOptimize(total);
    benchmark::DoNotOptimize(nonEmpty);
  };
}

// The toggle at the end alternates 1 and 2, so successive calls write different bytes. A start
// value of 3 would turn to 0 and empty the planes.
Peer SetEqualPeer(Planes planes, int w, int h, Shared<uint8_t> value) {
  return [=] {
    for (uint8_t* p : *planes) {
      cv::Mat m(h, w, CV_8U, p);
      m.setTo(*value, m);
    }
    *value ^= 3;
  };
}

Peer MergePeer(Shared<std::vector<std::vector<uint8_t*>>> sources, Planes target, int w, int h, int depth) {
  return [=] {
    for (int s = 0; s < depth; ++s) {
      cv::Mat t(h, w, CV_8U, (*target)[s]);
      cv::bitwise_or(cv::Mat(h, w, CV_8U, (*sources)[0][s]), cv::Mat(h, w, CV_8U, (*sources)[1][s]), t);
      cv::bitwise_or(t, cv::Mat(h, w, CV_8U, (*sources)[2][s]), t);
      cv::bitwise_or(t, cv::Mat(h, w, CV_8U, (*sources)[3][s]), t);
      // compare yields 255 for non-zero bytes, which the AND reduces to 1: a united 6 becomes 255,
      // then 1.
      cv::compare(t, 0, t, cv::CMP_NE);
      cv::bitwise_and(t, cv::Scalar(1), t);
    }
  };
}

Peer PriorityPeer(Planes planes, Shared<Bytes> target, int size) {
  return [=] {
    cv::Mat t(size, size, CV_8U, target->data());
    t.setTo(0);
    // Going from last to first lets plane 0 win: where plane 1 holds 7 and plane 0 holds 3, 7 is
    // written, then 3.
    for (int k = int(planes->size()) - 1; k >= 0; --k) {
      cv::Mat p(size, size, CV_8U, (*planes)[k]);
      p.copyTo(t, p);
    }
  };
}

Peer CapturePeer(Shared<Bytes> pixels, Shared<Bytes> mask, int size, int bpp, uint32_t colour) {
  return [=] {
    cv::Mat image(size, size, CV_8UC(bpp), pixels->data()), hit;
    const double b = colour & 0xFF, g = colour >> 8 & 0xFF, r = colour >> 16 & 0xFF;
    // The 0 to 255 range in the fourth channel lets any alpha match when bpp is 4.
    cv::inRange(image, cv::Scalar(b, g, r, 0), cv::Scalar(b, g, r, 255), hit);
    cv::Mat(size, size, CV_8U, mask->data()).setTo(5, hit);
  };
}

Peer RenderPeer(const RenderInputs& in) {
  return [in] {
    const int size = in.size;
    const double scale = 255.0 / (in.upper - in.lower);
    cv::Mat grey, greyBgr, labels3, colour, mixed, marked;
    cv::Mat(size, size, CV_16S, in.samples->data()).convertTo(grey, CV_8U, scale, -in.lower * scale);
    cv::cvtColor(grey, greyBgr, cv::COLOR_GRAY2BGR);
    cv::Mat labelPlane(size, size, CV_8U, in.labels->data());
    cv::cvtColor(labelPlane, labels3, cv::COLOR_GRAY2BGR);
    cv::Mat lut(1, 256, CV_8UC3);
    for (int l = 0; l < 256; ++l) {
      const uint32_t rgb = (*in.colorTable)[(*in.labelColorIndex)[l]];
      lut.at<cv::Vec3b>(l) = cv::Vec3b(uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16));
    }
    // Each of the three equal label channels looks up its own colour channel.
    cv::LUT(labels3, lut, colour);
    cv::addWeighted(colour, in.opacity, greyBgr, 1.0 - in.opacity, 0.0, mixed);
    cv::compare(labelPlane, 0, marked, cv::CMP_NE);
    cv::Mat result(size, size, CV_8UC3, in.out->data());
    greyBgr.copyTo(result);
    mixed.copyTo(result, marked);
  };
}

Peer BlendPeer(Shared<Bytes> base, Shared<Bytes> overlay, Shared<Bytes> out, int size, int bpp, float alpha,
               uint32_t key) {
  return [=] {
    const double kb = key & 0xFF, kg = key >> 8 & 0xFF, kr = key >> 16 & 0xFF;
    cv::Mat b(size, size, CV_8UC(bpp), base->data()), o(size, size, CV_8UC(bpp), overlay->data());
    cv::Mat result(size, size, CV_8UC(bpp), out->data()), keyed;
    // out must be separate from both inputs, because they are read again after this write.
    cv::addWeighted(b, alpha, o, 1.0 - alpha, 0.0, result);
    cv::inRange(o, cv::Scalar(kb, kg, kr, 0), cv::Scalar(kb, kg, kr, 255), keyed);
    b.copyTo(result, keyed);
  };
}

}  // namespace quorvel_bench
