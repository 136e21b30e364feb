/*
 * Shows images as overlay surfaces through the layer-shell protocol and reports the pointer's
 * moves and left clicks on them. State holds the connection, the bound globals and the one
 * pointer, and routes pointer events to the surface they concern. An Impl owns one surface,
 * registers its callbacks with State and draws when the compositor configures it. Connect() must
 * finish its roundtrip before the main loop takes over dispatching; from then on the listeners run
 * from there.
 */
#include "platform/linux/wayland/layer_shell.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "platform/linux/wayland/connection.h"
// The generated C header names an argument "namespace".
#define namespace layer_namespace
#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#undef namespace

namespace korvane::wayland {

// Shared by the LayerShell and its surfaces through shared_ptr, so the connection lasts until the
// last of them is gone, even when a surface outlives the LayerShell.
class LayerShell::State {
 public:
  // A global that is not offered leaves its member null; Connect() checks this with complete()
  // before any surface is made.
  explicit State(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {
    compositor_ = static_cast<wl_compositor*>(connection_->bind(wl_compositor_interface, 4));
    shm_ = static_cast<wl_shm*>(connection_->bind(wl_shm_interface, 1));
    shell_ = static_cast<zwlr_layer_shell_v1*>(connection_->bind(zwlr_layer_shell_v1_interface, 1));
    wl_seat_add_listener(connection_->seat(), &kSeatListener, this);
  }

  // Runs before connection_ is destroyed, so the proxies go while the display still exists. The
  // null checks cover a State that Connect() gives up on.
  ~State() {
    if (pointer_) wl_pointer_destroy(pointer_);
    if (shell_) zwlr_layer_shell_v1_destroy(shell_);
    if (shm_) wl_shm_destroy(shm_);
    if (compositor_) wl_compositor_destroy(compositor_);
    connection_->flush();
  }

  bool complete() const { return compositor_ && shm_ && shell_; }

  Connection& connection() { return *connection_; }
  wl_compositor* compositor() const { return compositor_; }
  wl_shm* shm() const { return shm_; }
  zwlr_layer_shell_v1* shell() const { return shell_; }

  // `pointer` is borrowed: it must stay at its address until detach().
  void attach(wl_surface* surface, LayerShell::Pointer* pointer) { pointers_[surface] = pointer; }
  void detach(wl_surface* surface) {
    pointers_.erase(surface);
    // A later surface could get the same address, and would then be taken for the one under the
    // pointer.
    if (under_ == surface) under_ = nullptr;
  }

 private:
  // Null when the pointer is over no attached surface, so callers test the result before using a
  // callback.
  LayerShell::Pointer* under() const {
    const auto found = pointers_.find(under_);
    return found == pointers_.end() ? nullptr : found->second;
  }

  static void onCapabilities(void* data, wl_seat* seat, std::uint32_t capabilities) {
    // A seat has a pointer only while some pointing device is plugged in.
    auto* self = static_cast<State*>(data);
    // The event carries the full set of capabilities, not a change. Comparing it with pointer_
    // means that a keyboard being plugged in, say, does not create a second pointer.
    const bool has = (capabilities & WL_SEAT_CAPABILITY_POINTER) != 0;
    if (has && !self->pointer_) {
      self->pointer_ = wl_seat_get_pointer(seat);
      wl_pointer_add_listener(self->pointer_, &kPointerListener, self);
    } else if (!has && self->pointer_) {
      // The last pointing device went away: the pointer has left whatever it was over.
      wl_pointer_destroy(self->pointer_);
      self->pointer_ = nullptr;
      // Looked up before under_ is cleared, since under() searches by it. The callback comes last
      // and finds the state already updated.
      LayerShell::Pointer* pointer = self->under();
      self->under_ = nullptr;
      if (pointer && pointer->left) pointer->left();
    }
    // step() flushes before it dispatches, so a request made in a listener would otherwise wait
    // for the next step.
    self->connection_->flush();
  }
  static void onSeatName(void*, wl_seat*, const char*) {}

  static void onEnter(void* data, wl_pointer*, std::uint32_t, wl_surface* surface, wl_fixed_t x, wl_fixed_t y) {
    auto* self = static_cast<State*>(data);
    self->under_ = surface;
    // Enter carries a position of its own. Storing it matters for a click that comes before any
    // motion, because button events have no coordinates.
    self->moved(x, y);
  }
  static void onLeave(void* data, wl_pointer*, std::uint32_t, wl_surface*) {
    auto* self = static_cast<State*>(data);
    LayerShell::Pointer* pointer = self->under();
    self->under_ = nullptr;
    if (pointer && pointer->left) pointer->left();
  }
  static void onMotion(void* data, wl_pointer*, std::uint32_t, wl_fixed_t x, wl_fixed_t y) {
    static_cast<State*>(data)->moved(x, y);
  }
  // The event names neither surface nor position; both come from the last enter or motion, through
  // under_ and at_.
  static void onButton(void* data, wl_pointer*, std::uint32_t, std::uint32_t, std::uint32_t button,
                       std::uint32_t state) {
    auto* self = static_cast<State*>(data);
    LayerShell::Pointer* pointer = self->under();
    if (button == BTN_LEFT && pointer && pointer->button) {
      pointer->button(self->at_, state == WL_POINTER_BUTTON_STATE_PRESSED);
    }
  }
  static void onAxis(void*, wl_pointer*, std::uint32_t, std::uint32_t, wl_fixed_t) {}

  void moved(wl_fixed_t x, wl_fixed_t y) {
    // Coordinates are relative to the surface, in 1/256 units, and the fraction is dropped: a raw
    // 704 is 2.75 and becomes 2.
    at_ = QPoint(wl_fixed_to_int(x), wl_fixed_to_int(y));
    LayerShell::Pointer* pointer = under();
    if (pointer && pointer->moved) pointer->moved(at_);
  }

  static constexpr wl_seat_listener kSeatListener{.capabilities = &onCapabilities, .name = &onSeatName};
  // The seat is bound at version 1: its pointer sends these events only.
  static constexpr wl_pointer_listener kPointerListener{
      .enter = &onEnter, .leave = &onLeave, .motion = &onMotion, .button = &onButton, .axis = &onAxis};

  std::unique_ptr<Connection> connection_;
  wl_compositor* compositor_ = nullptr;
  wl_shm* shm_ = nullptr;
  zwlr_layer_shell_v1* shell_ = nullptr;
  wl_pointer* pointer_ = nullptr;
  wl_surface* under_ = nullptr;  // the surface the pointer is over, any of this connection's
  QPoint at_;
  std::unordered_map<wl_surface*, LayerShell::Pointer*> pointers_;  // the surfaces on screen
};

// Listeners and State keep raw pointers into this object, so it must stay at one address;
// LayerSurface holds it by unique_ptr for its whole life.
class LayerSurface::Impl {
 public:
  Impl(std::shared_ptr<LayerShell::State> state, const QImage& image, LayerShell::Pointer pointer)
      : state_(std::move(state)), image_(image), pointer_(std::move(pointer)) {
    surface_ = wl_compositor_create_surface(state_->compositor());
    // The null output leaves the choice of screen to the compositor.
    layer_ = zwlr_layer_shell_v1_get_layer_surface(state_->shell(), surface_, nullptr,
                                                   ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "korvane");
    // No anchor: centred on the output. No keyboard interactivity: never focused. The size is in the
    // output's logical pixels; the image may have more (a scaled output).
    const QSize size = image_.deviceIndependentSize().toSize();
    // A 600x300 image with a device pixel ratio of 2 asks for 300x150. Neither side may be 0: the
    // protocol allows that only between opposite anchors.
    zwlr_layer_surface_v1_set_size(layer_, static_cast<std::uint32_t>(size.width()),
                                   static_cast<std::uint32_t>(size.height()));
    zwlr_layer_surface_v1_set_keyboard_interactivity(layer_, 0);
    zwlr_layer_surface_v1_add_listener(layer_, &kLayerListener, this);
    // Hands out the address of the member, not of the constructor's argument, which is gone once
    // this returns.
    state_->attach(surface_, &pointer_);
    wl_surface_commit(surface_);  // without a buffer: asks for the first configure
    state_->connection().flush();
  }

  ~Impl() {
    // First, so that State no longer refers to pointer_ when it is destroyed.
    state_->detach(surface_);
    for (wl_buffer* buffer : buffers_) wl_buffer_destroy(buffer);
    // The role object goes before its wl_surface, as the protocol asks. It is already null if the
    // compositor closed the surface.
    if (layer_) zwlr_layer_surface_v1_destroy(layer_);
    wl_surface_destroy(surface_);
    state_->connection().flush();
  }

  void update(const QImage& image) {
    image_ = image;
    // Before the first configure the image is just stored: after three early updates, the
    // configure draws the third. After a close, nothing is drawn.
    if (configured_) present();
  }

 private:
  static void onConfigure(void* data, zwlr_layer_surface_v1* layer, std::uint32_t serial, std::uint32_t,
                          std::uint32_t) {
    auto* self = static_cast<Impl*>(data);
    // The acknowledgement has to precede the commit in present() that answers this configure. The
    // suggested size is ignored, as the surface keeps the one it asked for.
    zwlr_layer_surface_v1_ack_configure(layer, serial);
    self->configured_ = true;
    self->present();
  }
  static void onClosed(void* data, zwlr_layer_surface_v1*) {
    // The compositor took it down (its output went away, say): it stays off the screen.
    auto* self = static_cast<Impl*>(data);
    zwlr_layer_surface_v1_destroy(self->layer_);
    // Keeps the destructor from destroying it twice, while clearing configured_ stops update()
    // from drawing on a surface without a role.
    self->layer_ = nullptr;
    self->configured_ = false;
    self->state_->connection().flush();
  }
  static void onRelease(void* data, wl_buffer* buffer) {
    auto* self = static_cast<Impl*>(data);
    // Erased as well as destroyed, or the destructor would destroy it again.
    self->buffers_.erase(buffer);
    wl_buffer_destroy(buffer);
  }

  // A fresh buffer per image, so that one the compositor still reads is never written.
  void present() {
    // Wayland expects colours multiplied by alpha: half-transparent white, 0x80FFFFFF, becomes
    // 0x80808080.
    const QImage image = image_.convertToFormat(QImage::Format_ARGB32_Premultiplied);  // ARGB8888 in memory
    const int stride = static_cast<int>(image.bytesPerLine());
    // Four bytes a pixel: 600x300 gives a stride of 2400 and 720000 bytes in all.
    const int size = stride * image.height();
    const int fd = ::memfd_create("korvane-prompt", MFD_CLOEXEC);
    // On this and the next failure the surface keeps what it showed; a later update() or configure
    // tries again.
    if (fd < 0) return;
    void* memory = MAP_FAILED;
    // A new memfd is empty, and writing to a mapping past the end of its file raises SIGBUS, so it
    // is sized first.
    if (::ftruncate(fd, size) == 0)
      memory = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
      ::close(fd);
      return;
    }
    std::memcpy(memory, image.constBits(), static_cast<std::size_t>(size));
    ::munmap(memory, static_cast<std::size_t>(size));
    wl_shm_pool* pool = wl_shm_create_pool(state_->shm(), fd, size);
    wl_buffer* buffer =
        wl_shm_pool_create_buffer(pool, 0, image.width(), image.height(), stride, WL_SHM_FORMAT_ARGB8888);
    // The buffer keeps the pool's memory alive, and the library duplicated the descriptor for
    // sending, so both handles can go now.
    wl_shm_pool_destroy(pool);
    ::close(fd);
    wl_buffer_add_listener(buffer, &kBufferListener, this);
    buffers_.insert(buffer);
    // With scale 2 a 600x300 buffer covers 300x150 on the surface, matching the size requested in
    // the constructor. A scale below 1 is a protocol error.
    wl_surface_set_buffer_scale(surface_, std::max(1, static_cast<int>(std::lround(image.devicePixelRatio()))));
    wl_surface_attach(surface_, buffer, 0, 0);
    // Damage is in surface coordinates. Pixel counts are at least as large, so the whole surface
    // is covered and the excess does no harm.
    wl_surface_damage(surface_, 0, 0, image.width(), image.height());
    // Scale, buffer and damage take effect together here.
    wl_surface_commit(surface_);
    state_->connection().flush();
  }

  static constexpr zwlr_layer_surface_v1_listener kLayerListener{.configure = &onConfigure, .closed = &onClosed};
  static constexpr wl_buffer_listener kBufferListener{.release = &onRelease};

  std::shared_ptr<LayerShell::State> state_;  // outlives the surface
  QImage image_;
  LayerShell::Pointer pointer_;
  wl_surface* surface_ = nullptr;
  zwlr_layer_surface_v1* layer_ = nullptr;
  // True from the first configure until the compositor closes the surface; attaching a buffer
  // before that configure is a protocol error.
  bool configured_ = false;
  std::unordered_set<wl_buffer*> buffers_;  // attached, not yet released
};

std::unique_ptr<LayerShell> LayerShell::Connect(std::chrono::milliseconds limit) {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return nullptr;
  // One deadline for both waits: with a limit of 500 ms, an Open() that takes 300 leaves 200 for
  // the roundtrip.
  const Clock::time_point deadline = Clock::now() + limit;
  std::unique_ptr<Connection> connection = Connection::Open(deadline);
  if (!connection || connection->global(zwlr_layer_shell_v1_interface).name == 0) return nullptr;
  auto state = std::make_shared<State>(std::move(connection));
  // The roundtrip sends the binds and confirms that the compositor has handled them.
  if (!state->complete() || !state->connection().roundtrip(deadline)) return nullptr;
  state->connection().serveFromMainLoop();
  return std::unique_ptr<LayerShell>(new LayerShell(std::move(state)));
}

LayerShell::LayerShell(std::shared_ptr<State> state) : state_(std::move(state)) {}
LayerShell::~LayerShell() = default;

// Returns before anything is visible: the image appears once the main loop dispatches the first
// configure. Destroying the returned object takes it off the screen.
std::unique_ptr<LayerSurface> LayerShell::show(const QImage& image, Pointer pointer) {
  return std::unique_ptr<LayerSurface>(
      new LayerSurface(std::make_unique<LayerSurface::Impl>(state_, image, std::move(pointer))));
}

LayerSurface::LayerSurface(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting Impl needs its complete type.
LayerSurface::~LayerSurface() = default;

void LayerSurface::update(const QImage& image) { impl_->update(image); }

}  // namespace korvane::wayland
