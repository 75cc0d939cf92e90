/*
 * Takes one texture through allocation, uploads, a change of geometry and clearing, first with no
 * renderer and then with a recording one, and expects the same results from both.
 */
#include <gtest/gtest.h>

#include "ofRecordingRenderer.h"
#include "ofTexture.h"

namespace {

// Without a GL context a texture keeps its geometry and counts uploads.
TEST(TextureStore, AllocatesAndCountsUploadsWithoutAContext) {
    for (of::Renderer* r : {static_cast<of::Renderer*>(nullptr), static_cast<of::Renderer*>(new of::RecordingRenderer)}) {
        of::setCurrentRenderer(r);
        ofPixels grey;
        grey.allocate(640, 480, 1);
        ofTexture t;
        EXPECT_FALSE(t.isAllocated());
        t.allocate(grey);
        EXPECT_TRUE(t.isAllocated());
        EXPECT_EQ(t.getWidth(), 640.0f);
        EXPECT_EQ(t.getHeight(), 480.0f);
        t.loadData(grey);
        t.loadData(grey);
        EXPECT_EQ(t.getUploadCount(), 2u);

        ofFloatPixels distance;
        distance.allocate(320, 240, 1);
        // The new geometry starts the count again, so it is 1 afterwards and not 3.
        t.loadData(distance);  // another geometry: takes it on
        EXPECT_EQ(t.getWidth(), 320.0f);
        EXPECT_EQ(t.getUploadCount(), 1u);

        t.clear();
        EXPECT_FALSE(t.isAllocated());
        ofShortPixels empty;
        t.allocate(empty);
        EXPECT_FALSE(t.isAllocated()) << "nothing to allocate from";
        // Uninstalled before it is deleted, so no dangling renderer stays current; deleting the
        // null one does nothing.
        of::setCurrentRenderer(nullptr);
        delete r;
    }
}

}  // namespace
