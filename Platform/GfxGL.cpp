// The OpenGL 4.5 core back-end of Gfx, with its SDL2 context.
//
// Direct3D's conventions come from glClipControl(GL_UPPER_LEFT, GL_ZERO_TO_ONE):
// clip-space y = +1 lands on framebuffer row 0 and depth runs 0 to 1, so row 0 of
// every render target is the top of the image, as texture data and Direct3D have
// it, and viewports and scissors keep their top-left origin unchanged. Only the
// window's own framebuffer shows row 0 at the bottom: Present flips once in its
// blit. GL judges facing after the origin flip, so Direct3D's clockwise front
// faces are GL_CW as they stand.
//
// State: Apply* calls store what the caller wants; Sync() at each draw compares it
// with `m_gl`, the values GL holds, and issues a call only for a difference.
// Clears and blits change GL values for a moment (masks, scissor) through the same
// cache, and the next draw puts back what was wanted.
#include "Platform/GfxBackend.h"
#include "Platform/RendererCache.h"

#include <SDL2/SDL.h>
#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <cstdlib>
#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <link.h>
#endif
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <unordered_map>

namespace Gfx
{
namespace
{

#if defined(__SANITIZE_ADDRESS__)
// Mesa unloads its driver when the last GL display goes, before the leak check at
// exit; the driver's own references to what it still holds then vanish with it
// and everything shows up as leaked. Sanitizer builds keep the loaded driver
// modules mapped to the end, so the check sees those references.
void KeepGlDriverLoaded()
{
    // dl_iterate_phdr walks the loaded modules and the callback copies the matching names out. The
    // dlopen calls wait until the walk is over, because the loader holds its lock while the
    // callback runs.
    std::vector<std::string> drivers;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            const std::string name = info->dlpi_name ? info->dlpi_name : "";
            // These substrings pick out Mesa's driver modules by file name. A module with neither
            // in its path is left to unload as usual.
            if (name.find("_dri.so") != std::string::npos || name.find("libgallium") != std::string::npos)
                static_cast<std::vector<std::string>*>(data)->push_back(name);
            // Zero tells dl_iterate_phdr to go on to the next module; any other value would end
            // the walk at the first one.
            return 0;
        },
        &drivers);
    // RTLD_NOLOAD loads nothing new and just finds a module that is already mapped, and
    // RTLD_NODELETE then marks it as never to be unmapped. This works only after a context has
    // been made, since the driver is not mapped before that; Init calls it at that point.
    for (const std::string& name : drivers) dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}
#else
// Without the sanitizer there is no leak check to satisfy, so Init can call this unconditionally.
inline void KeepGlDriverLoaded() {}
#endif

#ifndef NDEBUG
// GL keeps an error flag until it is read, so the error reported here may come from a call before
// the one named in `what`. The methods below call this last, which keeps the blame close to the
// cause. Reading the flag also clears it.
void CheckGl(const char* what)
{
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR)
        Fail(Result::DeviceError, fmt::format("Gfx: GL error 0x{:04X} in {}", error, what));
}
#else
// Builds with NDEBUG skip the query, so there a GL error passes unnoticed unless a method reads
// glGetError itself, as CreateTexture does.
inline void CheckGl(const char*) {}
#endif

// The three enums GL needs for one Format: how the texture is stored, and the channel order and
// channel type of the client memory that uploads and read-backs use.
struct GlFormat
{
    GLenum internal, format, type;
};

// The client layout in each entry must match the bytes that FormatSize counts, because Upload
// derives row lengths from that size and ReadTexture sizes its buffer by it. A new Format needs a
// case here, or it falls through to the RGBA8 entry at the end.
GlFormat ToGl(Format f)
{
    switch (f)
    {
    case Format::RGBA8_UNorm:
        return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
    case Format::RGBA8_UNorm_sRGB:
        return {GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE};
    case Format::R8_UNorm:
        return {GL_R8, GL_RED, GL_UNSIGNED_BYTE};
    case Format::RG8_UNorm:
        return {GL_RG8, GL_RG, GL_UNSIGNED_BYTE};
    case Format::R16_Float:
        return {GL_R16F, GL_RED, GL_HALF_FLOAT};
    case Format::RG16_Float:
        return {GL_RG16F, GL_RG, GL_HALF_FLOAT};
    case Format::RGBA16_Float:
        return {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT};
    case Format::R32_Float:
        return {GL_R32F, GL_RED, GL_FLOAT};
    case Format::RG32_Float:
        return {GL_RG32F, GL_RG, GL_FLOAT};
    case Format::RGBA32_Float:
        return {GL_RGBA32F, GL_RGBA, GL_FLOAT};
    case Format::R11G11B10_Float:
        // The _REV packing puts the first channel in the lowest bits: red in bits 0 to 10, green
        // in 11 to 21 and blue in 22 to 31.
        return {GL_R11F_G11F_B10F, GL_RGB, GL_UNSIGNED_INT_10F_11F_11F_REV};
    case Format::D16_UNorm:
        return {GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT};
    case Format::D24_UNorm_S8_UInt:
        // This packing has depth in the upper 24 bits of each 32-bit word and stencil in the lower
        // 8.
        return {GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8};
    case Format::D32_Float:
        return {GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT};
    case Format::Unknown:
        break;
    }
    return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
}

// Serves depth tests, stencil tests and comparison samplers. Default comes out as GL_ALWAYS, a
// test that passes everything; CreateSampler looks for Default before calling this, since for a
// sampler it means no comparison at all.
GLenum ToGl(CompareFunc f)
{
    switch (f)
    {
    case CompareFunc::Never:
        return GL_NEVER;
    case CompareFunc::Less:
        return GL_LESS;
    case CompareFunc::Equal:
        return GL_EQUAL;
    case CompareFunc::LessEqual:
        return GL_LEQUAL;
    case CompareFunc::Greater:
        return GL_GREATER;
    case CompareFunc::NotEqual:
        return GL_NOTEQUAL;
    case CompareFunc::GreaterEqual:
        return GL_GEQUAL;
    case CompareFunc::Default:
    case CompareFunc::Always:
        return GL_ALWAYS;
    }
    return GL_ALWAYS;
}

// The same mapping serves the colour and the alpha factors. GL takes the alpha component when a
// colour factor such as GL_SRC_COLOR or GL_CONSTANT_COLOR stands in the alpha position, so no
// separate alpha table is needed.
GLenum ToGl(BlendFactor f)
{
    switch (f)
    {
    case BlendFactor::Zero:
        return GL_ZERO;
    case BlendFactor::Default:
    case BlendFactor::One:
        return GL_ONE;
    case BlendFactor::SrcColour:
        return GL_SRC_COLOR;
    case BlendFactor::InvSrcColour:
        return GL_ONE_MINUS_SRC_COLOR;
    case BlendFactor::SrcAlpha:
        return GL_SRC_ALPHA;
    case BlendFactor::InvSrcAlpha:
        return GL_ONE_MINUS_SRC_ALPHA;
    case BlendFactor::DestAlpha:
        return GL_DST_ALPHA;
    case BlendFactor::InvDestAlpha:
        return GL_ONE_MINUS_DST_ALPHA;
    case BlendFactor::DestColour:
        return GL_DST_COLOR;
    case BlendFactor::InvDestColour:
        return GL_ONE_MINUS_DST_COLOR;
    case BlendFactor::SrcAlphaSat:
        return GL_SRC_ALPHA_SATURATE;
    // The constant is the factor handed to ApplyBlend, which Sync sends with glBlendColor.
    case BlendFactor::Constant:
        return GL_CONSTANT_COLOR;
    case BlendFactor::InvConstant:
        return GL_ONE_MINUS_CONSTANT_COLOR;
    }
    return GL_ONE;
}

GLenum ToGl(BlendOp op)
{
    switch (op)
    {
    case BlendOp::Add:
        return GL_FUNC_ADD;
    case BlendOp::Subtract:
        return GL_FUNC_SUBTRACT;
    case BlendOp::RevSubtract:
        return GL_FUNC_REVERSE_SUBTRACT;
    case BlendOp::Min:
        return GL_MIN;
    case BlendOp::Max:
        return GL_MAX;
    }
    return GL_FUNC_ADD;
}

// GL's naming runs against the enum's: plain GL_INCR and GL_DECR saturate, and the _WRAP forms
// wrap. With an 8-bit stencil of 255, IncrSat leaves 255 while Incr gives 0.
GLenum ToGl(StencilOp op)
{
    switch (op)
    {
    case StencilOp::Keep:
        return GL_KEEP;
    case StencilOp::Zero:
        return GL_ZERO;
    case StencilOp::Replace:
        return GL_REPLACE;
    case StencilOp::IncrSat:
        return GL_INCR;
    case StencilOp::DecrSat:
        return GL_DECR;
    case StencilOp::Invert:
        return GL_INVERT;
    case StencilOp::Incr:
        return GL_INCR_WRAP;
    case StencilOp::Decr:
        return GL_DECR_WRAP;
    }
    return GL_KEEP;
}

GLenum ToGl(AddressMode m)
{
    switch (m)
    {
    case AddressMode::Clamp:
        return GL_CLAMP_TO_EDGE;
    case AddressMode::Wrap:
        return GL_REPEAT;
    case AddressMode::Mirror:
        return GL_MIRRORED_REPEAT;
    case AddressMode::Border:
        return GL_CLAMP_TO_BORDER;
    }
    return GL_CLAMP_TO_EDGE;
}

// Adjacency topologies carry extra neighbour vertices for a geometry shader, so the vertex count
// of such a draw includes them.
GLenum ToGl(Topology t)
{
    switch (t)
    {
    case Topology::TriangleList:
        return GL_TRIANGLES;
    case Topology::TriangleStrip:
        return GL_TRIANGLE_STRIP;
    case Topology::LineList:
        return GL_LINES;
    case Topology::LineStrip:
        return GL_LINE_STRIP;
    case Topology::PointList:
        return GL_POINTS;
    case Topology::TriangleListAdj:
        return GL_TRIANGLES_ADJACENCY;
    case Topology::TriangleStripAdj:
        return GL_TRIANGLE_STRIP_ADJACENCY;
    case Topology::LineListAdj:
        return GL_LINES_ADJACENCY;
    case Topology::LineStripAdj:
        return GL_LINE_STRIP_ADJACENCY;
    }
    return GL_TRIANGLES;
}

// The sample count is looked at before the type: anything with more than one sample becomes a
// plain 2D multisample texture. CreateTexture and CreateTextureView both go through here, so a
// texture and a view made from equal descriptions get the same target.
GLenum TextureTarget(TextureType type, std::uint32_t samples)
{
    if (samples > 1) return GL_TEXTURE_2D_MULTISAMPLE;
    switch (type)
    {
    case TextureType::Texture2D:
        return GL_TEXTURE_2D;
    case TextureType::Texture2DArray:
        return GL_TEXTURE_2D_ARRAY;
    case TextureType::TextureCube:
        return GL_TEXTURE_CUBE_MAP;
    case TextureType::Texture3D:
        return GL_TEXTURE_3D;
    }
    return GL_TEXTURE_2D;
}

// One vertex buffer slot as glVertexArrayVertexBuffer takes it, with offset and stride in bytes.
// The defaulted comparison covers all three values, so a change of stride alone is sent again.
struct VertexBinding
{
    GLuint buffer = 0;
    GLintptr offset = 0;
    GLsizei stride = 0;
    bool operator==(const VertexBinding&) const = default;
};

// The buffers attached to one vertex array object. GL keeps vertex and index buffer bindings
// inside the VAO rather than in the context, so the cache must hold them per VAO too; one shared
// record would be wrong as soon as the layout changed.
struct VaoBindings
{
    std::array<VertexBinding, MaxVertexBuffers> vertex{};
    GLuint index = 0;
};

// Blend state of one colour target. The defaults equal GL's initial values, and that matters: Sync
// leaves out the factors and equations of a target whose blending is off, even when forced, so the
// cache is right from the start only because these agree.
struct TargetBlend
{
    bool enable = false;
    GLenum src = GL_ONE, dest = GL_ZERO, op = GL_FUNC_ADD;
    GLenum srcAlpha = GL_ONE, destAlpha = GL_ZERO, opAlpha = GL_FUNC_ADD;
    // The write mask belongs to the colour target rather than to blending, and Sync sends it
    // whether or not blending is enabled.
    std::uint8_t mask = ColourWriteAll;
    bool operator==(const TargetBlend&) const = default;
};

// The stencil test and the three operations for one facing. The reference value and the masks are
// shared by both facings, so they are held in GlValues.
struct StencilFace
{
    GLenum func = GL_ALWAYS, fail = GL_KEEP, depthFail = GL_KEEP, pass = GL_KEEP;
    bool operator==(const StencilFace&) const = default;
};

// GL values, as wanted or as held by GL.
struct GlValues
{
    // Zero stands for nothing bound, except that a wanted VAO or sampler is replaced by the
    // back-end's own default object before it gets here.
    GLuint program = 0, vao = 0;
    std::array<GLuint, MaxConstantBuffers> ubo{};
    std::array<GLuint, MaxTextureSlots> texture{};
    std::array<GLuint, MaxTextureSlots> sampler{};
    std::array<TargetBlend, MaxColourTargets> blend{};
    std::array<float, 4> blendColour{0, 0, 0, 0};
    bool alphaToCoverage = false;
    bool depthTest = false, depthMask = true;
    GLenum depthFunc = GL_LESS;
    bool stencilTest = false;
    // 0xFF covers all bits of an 8-bit stencil buffer.
    GLuint stencilReadMask = 0xFF, stencilWriteMask = 0xFF;
    GLint stencilRef = 0;
    StencilFace front, back;
    GLenum polygonMode = GL_FILL;
    bool cull = false;
    // A new GL context starts with GL_CCW, so this default is not yet true of GL when the object
    // is built. The forced Sync in Init sends it and makes the cache honest.
    GLenum cullFace = GL_BACK, frontFace = GL_CW;
    bool polygonOffset = false;
    float offsetFactor = 0, offsetUnits = 0, offsetClamp = 0;
    bool depthClamp = false, scissorTest = false, multisample = true;
    std::array<float, 4> viewport{0, 0, 0, 0};
    std::array<float, 2> depthRange{0, 1};
    std::array<GLint, 4> scissor{0, 0, 0, 0};
};

// Implements the graphics back-end on one OpenGL context, which comes either from SDL with a
// window or from EGL without one. Init must succeed before any other method, and the context must
// be current on the calling thread. Resource methods act on GL at once, using direct state access;
// Apply* methods just record in m_want, and Draw sends the difference through Sync. A method that
// deletes an object also clears its name from the cache, because GL may hand the same name out
// again.
class GlBackend final : public GfxBackend
{
public:
    // Also runs after an Init that threw halfway, so each step first checks whether its object was
    // ever made. The order matters: GL objects go while their context is still there, then the
    // context, then the display or window it was made on, and the video subsystem last.
    ~GlBackend() override
    {
        if (m_context)
        {
            for (GLsync fence : m_inFlight)
                glDeleteSync(fence);
            if (m_defaultSampler) glDeleteSamplers(1, &m_defaultSampler);
            if (m_emptyVao) glDeleteVertexArrays(1, &m_emptyVao);
            // GL ignores zero names in this call, so the pair needs no check of its own.
            GLuint fbos[2] = {m_blitRead, m_blitDraw};
            glDeleteFramebuffers(2, fbos);
            SDL_GL_DeleteContext(m_context);
        }
        if (m_eglContext != EGL_NO_CONTEXT)
        {
            for (GLsync fence : m_inFlight)
                glDeleteSync(fence);
            if (m_defaultSampler) glDeleteSamplers(1, &m_defaultSampler);
            if (m_emptyVao) glDeleteVertexArrays(1, &m_emptyVao);
            GLuint fbos[2] = {m_blitRead, m_blitDraw};
            glDeleteFramebuffers(2, fbos);
            // The context is released first, because EGL merely marks a context for deletion while
            // it is still current.
            eglMakeCurrent(m_eglDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            eglDestroyContext(m_eglDisplay, m_eglContext);
        }
        // Stands outside the context branch, since StartOnEglDevice can leave an initialised
        // display behind without a context.
        if (m_eglDisplay != EGL_NO_DISPLAY) eglTerminate(m_eglDisplay);
        // A window passed in through DeviceDesc stays with its owner; only one created by Init is
        // destroyed here.
        if (m_ownWindow && m_window) SDL_DestroyWindow(m_window);
        // SDL counts subsystem starts, so this gives back just the one taken in StartVideo and
        // leaves video running for any other user in the process.
        if (m_sdlStarted) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    // Finds a context by one of three routes: a surfaceless one on a chosen EGL device, one on the
    // caller's window, or one on a window made here, hidden when headless. The routes then meet to
    // check the version, set the context-wide state that stays fixed, create the helper objects
    // and push a full set of known values, so that the cache and GL start out equal.
    DeviceInfo Init(const DeviceDesc& desc) override
    {
        DeviceInfo info;
        // A chosen adapter can only be honoured off-screen, where the context is
        // made on that EGL device; a window's context is the display server's.
        const bool offScreen = !desc.sdlWindow && (desc.headless || !HasDisplay());
        // If the EGL route fails, the next branches carry on as if no adapter had been named. The
        // caller learns of it from adapterHonoured staying unset.
        if (desc.adapterNode && offScreen && StartOnEglDevice(desc.adapterNode))
            info.adapterHonoured = true;
        else if (desc.sdlWindow)
        {
            // The window layer made the window; the context's version is asked here.
            m_window = static_cast<SDL_Window*>(desc.sdlWindow);
            // SDL reads these attributes when it creates the context, so they must be set before
            // SDL_GL_CreateContext.
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
            // A program window asks to hear of GPU resets (ContextLost), so that its
            // owner can make a new device; a driver without robust contexts gets a
            // plain one.
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, SDL_GL_CONTEXT_ROBUST_ACCESS_FLAG);
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_RESET_NOTIFICATION, SDL_GL_CONTEXT_RESET_LOSE_CONTEXT);
            m_context = SDL_GL_CreateContext(m_window);
            // SDL's attributes are global and would apply to every later context. Putting them
            // back also prepares the second attempt further down, which must ask for a plain
            // context.
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_RESET_NOTIFICATION, SDL_GL_CONTEXT_RESET_NO_NOTIFICATION);
        }
        else
        {
            // Video has to be running before the attributes are set: SDL refuses
            // SDL_GL_SetAttribute without it. The attributes in turn come before the window, whose
            // pixel format depends on them.
            StartVideo();
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
            SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
            // The window needs neither depth nor stencil, because passes draw into render targets
            // and Present copies just colour to the window.
            SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
            SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
            // Zero width or height means no wish, and gives 1280 by 720.
            const int w = static_cast<int>(desc.width ? desc.width : 1280);
            const int h = static_cast<int>(desc.height ? desc.height : 720);
            Uint32 flags = SDL_WINDOW_OPENGL;
            if (desc.headless) flags |= SDL_WINDOW_HIDDEN;
            m_window = SDL_CreateWindow(desc.title ? desc.title : "QRX", SDL_WINDOWPOS_CENTERED,
                                        SDL_WINDOWPOS_CENTERED, w, h, flags);
            if (!m_window) Fail(Result::InitFailed, fmt::format("Gfx: no window: {}", SDL_GetError()));
            // Set as soon as the window exists, so that the destructor removes it even if a later
            // step of Init throws.
            m_ownWindow = true;
        }
        if (!info.adapterHonoured)
        {
            // On the caller's window a null context means that the robust request was refused, and
            // this is the second try without it. For a window made above it is the first and only
            // try.
            if (!m_context) m_context = SDL_GL_CreateContext(m_window);
            if (!m_context)
                Fail(Result::NoCompatibleDevice,
                     fmt::format("Gfx: no OpenGL 4.5 core context: {}", SDL_GetError()));
            if (SDL_GL_MakeCurrent(m_window, m_context) != 0)
                Fail(Result::InitFailed, fmt::format("Gfx: cannot use the GL context: {}", SDL_GetError()));
        }
        // epoxy reports the version as ten times the major number plus the minor, so 4.5 is 45 and
        // 4.6 is 46. It asks the current context, hence the place after MakeCurrent. OpenGL ES is
        // turned away whatever its number.
        if (epoxy_gl_version() < 45 || epoxy_is_desktop_gl() == 0)
            Fail(Result::NoCompatibleDevice,
                 fmt::format("Gfx: OpenGL 4.5 core needed, the driver offers {}", epoxy_gl_version()));
        // A swap interval belongs to a window's swaps; the surfaceless route has none.
        if (m_window) SDL_GL_SetSwapInterval(desc.vsync ? 1 : 0);
        KeepGlDriverLoaded();

        glClipControl(GL_UPPER_LEFT, GL_ZERO_TO_ONE);
        glEnable(GL_FRAMEBUFFER_SRGB); // sRGB targets convert on write, as Direct3D's do
        // Lets filtering reach across the edges of cube faces. Without it each face is filtered on
        // its own and seams can show.
        glEnable(GL_TEXTURE_CUBE_MAP_SEAMLESS);
        // Upload passes rows with no padding unless a pitch is given. GL's default alignment of 4
        // would misread narrow formats: a 5-texel R8 row is 5 bytes, but GL would step 8.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        // A core context refuses to draw without a bound vertex array object. This one has no
        // attributes and stands in whenever no input layout is set, as for shaders that compute
        // positions from the vertex index.
        glCreateVertexArrays(1, &m_emptyVao);
        GLuint fbos[2];
        // Two framebuffers kept for the life of the context. ResolveTexture attaches its source
        // and destination to them on each call instead of creating new ones.
        glCreateFramebuffers(2, fbos);
        m_blitRead = fbos[0];
        m_blitDraw = fbos[1];
        // The sampler for slots where the caller set none. An upper LOD of 1000 is beyond any mip
        // chain, so no level is cut off.
        SamplerDesc linear{};
        linear.maxAnisotropy = 1;
        linear.maxLod = 1000.0f;
        m_defaultSampler = CreateSampler(linear);
        m_offsetClamp = epoxy_has_gl_extension("GL_EXT_polygon_offset_clamp");

        // These replace zeros in the wanted state, so that even the first draw finds a valid VAO
        // and a sampler in every slot.
        m_want.vao = m_emptyVao;
        m_want.sampler.fill(m_defaultSampler);
        // While m_force is set, Sync sends values even where the cache says they are equal. The
        // cache holds its own defaults at this point, and some of them, such as the front face,
        // differ from those of a new context.
        m_force = true;
        Sync();
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        m_force = false;
        CheckGl("Init");

        // glGetString may return null, which std::string must not be built from.
        auto text = [](GLenum what)
        {
            const GLubyte* s = glGetString(what);
            return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
        };
        info.api = "OpenGL 4.5";
        info.renderer = text(GL_RENDERER);
        info.vendor = text(GL_VENDOR);
        info.version = text(GL_VERSION);
        // Without a window SDL may not be running at all, so the EGL route gives a fixed name of
        // its own.
        const char* driver = m_window ? SDL_GetCurrentVideoDriver() : "egl-device";
        info.videoDriver = driver ? driver : "";
        // Software rasterisers are recognised by name in the renderer string. The result also
        // decides m_anisotropy just below, so this must come first.
        for (const char* soft : {"llvmpipe", "softpipe", "swrast", "SWR"})
            if (info.renderer.find(soft) != std::string::npos) info.software = true;
        // A software renderer's anisotropic filter walks every texel under a pixel's
        // footprint: on a surface seen edge-on one pixel reads thousands of texels, and
        // the drawing thread that has that tile holds the whole frame for seconds,
        // minutes under load. Such a renderer filters trilinearly.
        m_anisotropy = !info.software && (epoxy_has_gl_extension("GL_EXT_texture_filter_anisotropic") ||
                                          epoxy_gl_version() >= 46);
        // The reported maximum must work for colour and depth attachments together, so it is the
        // smallest of the three limits: 8, 8 and 4 give 4. It is held at 1 or more, as the
        // variables start at 1 in case a query writes nothing.
        GLint samples = 1, colourSamples = 1, depthSamples = 1;
        glGetIntegerv(GL_MAX_SAMPLES, &samples);
        glGetIntegerv(GL_MAX_COLOR_TEXTURE_SAMPLES, &colourSamples);
        glGetIntegerv(GL_MAX_DEPTH_TEXTURE_SAMPLES, &depthSamples);
        info.maxSamples =
            static_cast<std::uint32_t>(std::max(1, std::min({samples, colourSamples, depthSamples})));
        return info;
    }

    // ---- resources

    std::uint32_t CreateBuffer(const BufferDesc& d) override
    {
        // The usage picks the kind of storage, and UpdateBuffer relies on that choice: buffers
        // with immutable storage are written in place, while Dynamic ones are reallocated.
        GLuint b = 0;
        glCreateBuffers(1, &b);
        switch (d.usage)
        {
        // With no storage flags GL rejects later writes from the CPU, so the contents have to
        // arrive in initialData.
        case Usage::Immutable:
            glNamedBufferStorage(b, d.size, d.initialData, 0);
            break;
        // GL_DYNAMIC_STORAGE_BIT is what permits glNamedBufferSubData on storage whose size is
        // fixed.
        case Usage::Default:
            glNamedBufferStorage(b, d.size, d.initialData, GL_DYNAMIC_STORAGE_BIT);
            break;
        // Mutable storage, so that each update can orphan the old contents.
        case Usage::Dynamic:
            glNamedBufferData(b, d.size, d.initialData, GL_STREAM_DRAW);
            break;
        }
        CheckGl("CreateBuffer");
        return b;
    }

    void DestroyBuffer(std::uint32_t h) override
    {
        // GL unbinds a deleted buffer only from the current VAO; the others keep
        // pointing at it, so forget it everywhere before its name can come back.
        for (auto& [vao, bindings] : m_vaos)
        {
            // An emptied entry differs from any real binding, so the next Sync with that VAO
            // attaches the buffer wanted then, even if a new buffer has been given the same name.
            for (auto& v : bindings.vertex)
                if (v.buffer == h) v = {};
            if (bindings.index == h) bindings.index = 0;
        }
        // GL itself resets the context's uniform buffer bindings when the buffer is deleted, so a
        // cached 0 states what GL holds.
        for (auto& u : m_gl.ubo)
            if (u == h) u = 0;
        for (auto& u : m_want.ubo)
            if (u == h) u = 0;
        // The wanted values are cleared too; otherwise the next draw would try to attach a name
        // that no longer exists.
        for (auto& v : m_wantVertex)
            if (v.buffer == h) v = {};
        if (m_wantIndex == h) m_wantIndex = 0;
        GLuint b = h;
        glDeleteBuffers(1, &b);
    }

    // Allocates immutable storage for all levels at once, then uploads whatever initial data there
    // is. An error from either step deletes the texture and throws, so no half-made texture gets
    // out. Immutable storage is also what CreateTextureView needs of its source.
    std::uint32_t CreateTexture(const TextureDesc& d) override
    {
        const GlFormat f = ToGl(d.format);
        const GLenum target = TextureTarget(d.type, d.sampleCount);
        GLuint t = 0;
        glCreateTextures(target, 1, &t);
        const auto w = static_cast<GLsizei>(d.width), h = static_cast<GLsizei>(d.height);
        // Storage can run out (a 512-texel volume of half floats is a gigabyte): that
        // is checked in every build, not only where GL errors are.
        for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i)
        {
        }
        // A volume has a single mip level here, and arraySize carries its depth.
        if (d.type == TextureType::Texture3D)
            glTextureStorage3D(t, 1, f.internal, w, h, static_cast<GLsizei>(d.arraySize));
        else if (d.sampleCount > 1)
            glTextureStorage2DMultisample(t, static_cast<GLsizei>(d.sampleCount), f.internal, w, h, GL_TRUE);
        else if (d.type == TextureType::Texture2DArray)
            glTextureStorage3D(t, static_cast<GLsizei>(d.mipLevels), f.internal, w, h,
                               static_cast<GLsizei>(d.arraySize));
        else
            glTextureStorage2D(t, static_cast<GLsizei>(d.mipLevels), f.internal, w, h);
        // Initial data runs slice by slice with the mips of each slice together: with 3 mips,
        // slice 1 mip 2 is entry 1 * 3 + 2 = 5. Entries with null data are skipped and their
        // texels stay undefined. The faces of a cube count as slices.
        if (d.initialData)
            for (std::uint32_t slice = 0; slice < d.arraySize; ++slice)
                for (std::uint32_t mip = 0; mip < d.mipLevels; ++mip)
                {
                    const SubresourceData& s = d.initialData[slice * d.mipLevels + mip];
                    if (s.data) Upload(t, d, mip, slice, s.data, s.rowPitch);
                }
        // The loop above the allocation emptied the error flags, so an error found here belongs to
        // this texture. Running out of memory gets its own result code, which lets a caller tell
        // it from a failed device.
        if (const GLenum error = glGetError(); error != GL_NO_ERROR)
        {
            glDeleteTextures(1, &t);
            Fail(error == GL_OUT_OF_MEMORY ? static_cast<std::int32_t>(QRX::ResultOutOfMemory) : Result::DeviceError,
                 fmt::format("Gfx: CreateTexture of {}x{}x{} {}: GL error 0x{:04X}", d.width, d.height, d.arraySize,
                             FormatName(d.format), error));
        }
        return t;
    }

    // Deleting a texture makes GL unbind it from the context's texture and image units. The caches
    // follow, since a later texture under the same name would otherwise look as if it were bound
    // already.
    void DestroyTexture(std::uint32_t h) override
    {
        for (auto* v : {&m_gl, &m_want})
            for (auto& t : v->texture)
                if (t == h) t = 0;
        for (auto& i : m_images)
            if (i.texture == h) i = {};
        GLuint t = h;
        glDeleteTextures(1, &t);
    }

    // Filters other than Point and LinearMipPoint keep the trilinear setting chosen first. Init
    // calls this for the default sampler before m_anisotropy is known, which does no harm because
    // that sampler asks for an anisotropy of 1.
    std::uint32_t CreateSampler(const SamplerDesc& d) override
    {
        GLuint s = 0;
        glCreateSamplers(1, &s);
        GLenum minFilter = GL_LINEAR_MIPMAP_LINEAR, magFilter = GL_LINEAR;
        if (d.filter == Filter::Point)
        {
            minFilter = GL_NEAREST_MIPMAP_NEAREST;
            magFilter = GL_NEAREST;
        }
        else if (d.filter == Filter::LinearMipPoint)
            minFilter = GL_LINEAR_MIPMAP_NEAREST;
        glSamplerParameteri(s, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(minFilter));
        glSamplerParameteri(s, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(magFilter));
        glSamplerParameteri(s, GL_TEXTURE_WRAP_S, static_cast<GLint>(ToGl(d.addressU)));
        glSamplerParameteri(s, GL_TEXTURE_WRAP_T, static_cast<GLint>(ToGl(d.addressV)));
        glSamplerParameteri(s, GL_TEXTURE_WRAP_R, static_cast<GLint>(ToGl(d.addressW)));
        if (m_anisotropy && d.maxAnisotropy > 1)
            glSamplerParameterf(s, GL_TEXTURE_MAX_ANISOTROPY_EXT, static_cast<float>(d.maxAnisotropy));
        // A comparison sampler returns the result of the test instead of the texel. Default leaves
        // GL's compare mode off, which gives an ordinary sampler.
        if (d.compare != CompareFunc::Default)
        {
            glSamplerParameteri(s, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
            glSamplerParameteri(s, GL_TEXTURE_COMPARE_FUNC, static_cast<GLint>(ToGl(d.compare)));
        }
        glSamplerParameterf(s, GL_TEXTURE_LOD_BIAS, d.mipLodBias);
        glSamplerParameterf(s, GL_TEXTURE_MIN_LOD, d.minLod);
        glSamplerParameterf(s, GL_TEXTURE_MAX_LOD, d.maxLod);
        glSamplerParameterfv(s, GL_TEXTURE_BORDER_COLOR, d.borderColour.data());
        CheckGl("CreateSampler");
        return s;
    }

    void DestroySampler(std::uint32_t h) override
    {
        // GL unbinds a deleted sampler from its units; the next draw binds the default.
        for (auto& s : m_gl.sampler)
            if (s == h) s = 0;
        // Wanted slots fall back to the default sampler instead of 0, keeping the rule that every
        // slot has one. The held value is 0 now, so the next Sync sees a difference and binds it.
        for (auto& s : m_want.sampler)
            if (s == h) s = m_defaultSampler;
        GLuint s = h;
        glDeleteSamplers(1, &s);
    }

    // Compiles each given stage, attaches it and links. A compute source takes the place of the
    // vertex stage; geometry and fragment stages are optional. Both failure paths read the log
    // first, then delete what was made, and only then throw, since the log goes away with the
    // object.
    std::uint32_t CreateShader(const ShaderDesc& d) override
    {
        const std::string name = d.label ? d.label : "shader";
        GLuint program = glCreateProgram();
        std::vector<GLuint> stages;
        auto compile = [&](GLenum type, const char* source, const char* stageName)
        {
            GLuint s = glCreateShader(type);
            glShaderSource(s, 1, &source, nullptr);
            glCompileShader(s);
            GLint ok = 0;
            glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
            if (!ok)
            {
                const std::string log = ShaderLog(s, false);
                glDeleteShader(s);
                // The failing shader is not in `stages` yet, so it is deleted separately from
                // those that compiled earlier.
                for (GLuint x : stages)
                    glDeleteShader(x);
                glDeleteProgram(program);
                Fail(Result::ShaderFailed, fmt::format("Gfx: {} {} stage: {}", name, stageName, log));
            }
            glAttachShader(program, s);
            stages.push_back(s);
        };
        if (d.computeSource)
            compile(GL_COMPUTE_SHADER, d.computeSource, "compute");
        else
            compile(GL_VERTEX_SHADER, d.vertexSource, "vertex");
        if (d.geometrySource) compile(GL_GEOMETRY_SHADER, d.geometrySource, "geometry");
        if (d.fragmentSource) compile(GL_FRAGMENT_SHADER, d.fragmentSource, "fragment");
        glLinkProgram(program);
        for (GLuint s : stages)
        {
            // A linked program no longer needs its shader objects. GL frees a shader only once it
            // is both detached and flagged for deletion, so both calls are needed. This happens
            // before the link status is looked at, so the failure path has just the program to
            // delete.
            glDetachShader(program, s);
            glDeleteShader(s);
        }
        GLint ok = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &ok);
        if (!ok)
        {
            const std::string log = ShaderLog(program, true);
            glDeleteProgram(program);
            Fail(Result::ShaderFailed, fmt::format("Gfx: {} link: {}", name, log));
        }
        CheckGl("CreateShader");
        return program;
    }

    void DestroyShader(std::uint32_t h) override
    {
        // GL puts off deleting a program while it is in use. Unbinding it first frees it at once
        // and keeps the cached name from matching a later program.
        if (m_gl.program == h)
        {
            glUseProgram(0);
            m_gl.program = 0;
        }
        if (m_want.program == h) m_want.program = 0;
        glDeleteProgram(h);
    }

    // Builds a VAO that holds attribute formats and the slot each one reads from, but no buffers.
    // Sync attaches buffers, offsets and strides at draw time, so one layout works with any
    // buffers.
    std::uint32_t CreateInputLayout(const InputLayoutDesc& d, std::uint32_t count) override
    {
        GLuint vao = 0;
        glCreateVertexArrays(1, &vao);
        for (std::uint32_t i = 0; i < count; ++i)
        {
            const InputElementDesc& e = d.elements[i];
            // One float is the starting point, and each case changes just what differs. Invalid is
            // treated like Float1.
            GLint size = 1;
            GLenum type = GL_FLOAT;
            bool normalised = false, integer = false;
            switch (e.format)
            {
            case VertexFormat::Invalid:
            case VertexFormat::Float1:
                break;
            case VertexFormat::Float2:
                size = 2;
                break;
            case VertexFormat::Float3:
                size = 3;
                break;
            case VertexFormat::Float4:
                size = 4;
                break;
            case VertexFormat::UByte4:
                size = 4, type = GL_UNSIGNED_BYTE, integer = true;
                break;
            case VertexFormat::UByte4Norm:
                size = 4, type = GL_UNSIGNED_BYTE, normalised = true;
                break;
            case VertexFormat::Short2Norm:
                size = 2, type = GL_SHORT, normalised = true;
                break;
            case VertexFormat::Short4Norm:
                size = 4, type = GL_SHORT, normalised = true;
                break;
            case VertexFormat::Half2:
                size = 2, type = GL_HALF_FLOAT;
                break;
            case VertexFormat::Half4:
                size = 4, type = GL_HALF_FLOAT;
                break;
            case VertexFormat::UInt1:
                type = GL_UNSIGNED_INT, integer = true;
                break;
            case VertexFormat::Int1:
                type = GL_INT, integer = true;
                break;
            }
            glEnableVertexArrayAttrib(vao, e.location);
            if (integer)
                glVertexArrayAttribIFormat(vao, e.location, size, type, e.offset);
            else
                glVertexArrayAttribFormat(vao, e.location, size, type, normalised ? GL_TRUE : GL_FALSE,
                                          e.offset);
            glVertexArrayAttribBinding(vao, e.location, e.bufferSlot);
            // In GL the divisor belongs to the buffer slot, not to the attribute. Elements that
            // share a slot should therefore agree, as the last one decides. A step rate of 0 on a
            // per-instance element is raised to 1, because a divisor of 0 means per vertex.
            glVertexArrayBindingDivisor(vao, e.bufferSlot, e.perInstance ? std::max(e.stepRate, 1u) : 0);
        }
        // A fresh VAO has no buffers, which is what an empty record says. It also replaces any
        // record left under the same name.
        m_vaos[vao] = {};
        CheckGl("CreateInputLayout");
        return vao;
    }

    void DestroyInputLayout(std::uint32_t h) override
    {
        // Deleting the bound VAO would leave VAO 0 bound, and a core context cannot draw with
        // that. Moving to the empty one first keeps GL and the cache on a usable object.
        if (m_gl.vao == h)
        {
            glBindVertexArray(m_emptyVao);
            m_gl.vao = m_emptyVao;
        }
        if (m_want.vao == h) m_want.vao = m_emptyVao;
        m_vaos.erase(h);
        GLuint v = h;
        glDeleteVertexArrays(1, &v);
    }

    // Makes a framebuffer object from attachments that must stay alive as long as it is used. With
    // no colour attachments, as for a shadow map, its draw buffer is set to none.
    std::uint32_t CreateRenderTarget(const BackendAttachment* colour, std::uint32_t count,
                                     const BackendAttachment* depth) override
    {
        GLuint fbo = 0;
        glCreateFramebuffers(1, &fbo);
        std::array<GLenum, MaxColourTargets> buffers{};
        for (std::uint32_t i = 0; i < count; ++i)
        {
            Attach(fbo, GL_COLOR_ATTACHMENT0 + i, colour[i]);
            buffers[i] = GL_COLOR_ATTACHMENT0 + i;
        }
        if (count)
        {
            glNamedFramebufferDrawBuffers(fbo, static_cast<GLsizei>(count), buffers.data());
            glNamedFramebufferReadBuffer(fbo, GL_COLOR_ATTACHMENT0);
        }
        else
            glNamedFramebufferDrawBuffer(fbo, GL_NONE);
        // The packed format holds depth and stencil in one image and must be attached to both
        // points at once. Other depth formats have no stencil, and BindDrawFramebuffer later finds
        // that out by asking for the stencil attachment.
        if (depth)
            Attach(fbo,
                   depth->format == Format::D24_UNorm_S8_UInt ? GL_DEPTH_STENCIL_ATTACHMENT
                                                              : GL_DEPTH_ATTACHMENT,
                   *depth);
        // Completeness depends on the driver as well as on the attachments, for instance on
        // formats it cannot render to or sample counts that differ, so it is checked in every
        // build.
        const GLenum status = glCheckNamedFramebufferStatus(fbo, GL_DRAW_FRAMEBUFFER);
        if (status != GL_FRAMEBUFFER_COMPLETE)
        {
            glDeleteFramebuffers(1, &fbo);
            Fail(Result::Unsupported, fmt::format("Gfx: render target incomplete (0x{:04X})", status));
        }
        CheckGl("CreateRenderTarget");
        return fbo;
    }

    void DestroyRenderTarget(std::uint32_t h) override
    {
        // Framebuffer names are reused. Were m_drawFbo left as it is, a new target with this name
        // would seem to be bound already, and BindDrawFramebuffer would skip both the bind and its
        // stencil query.
        if (m_drawFbo == h)
        {
            glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
            m_drawFbo = 0;
        }
        GLuint f = h;
        glDeleteFramebuffers(1, &f);
    }

    // ---- updates

    void UpdateBuffer(std::uint32_t h, const BufferDesc& d, const void* data, std::uint32_t size,
                      std::uint32_t offset) override
    {
        // Giving a Dynamic buffer new storage lets the driver keep the old contents for draws
        // still in progress instead of waiting for them. The name stays the same, so bindings
        // remain valid.
        if (d.usage == Usage::Dynamic)
        {
            if (offset == 0 && size == d.size)
                glNamedBufferData(h, d.size, data, GL_STREAM_DRAW);
            else
            {
                // A partial write also starts from fresh storage, so after it the bytes outside
                // the given range are undefined.
                glNamedBufferData(h, d.size, nullptr, GL_STREAM_DRAW);
                glNamedBufferSubData(h, offset, size, data);
            }
        }
        else
            glNamedBufferSubData(h, offset, size, data);
        CheckGl("UpdateBuffer");
    }

    void UpdateTexture(std::uint32_t h, const TextureDesc& d, std::uint32_t mip, std::uint32_t slice,
                       const void* data, std::uint32_t rowPitch) override
    {
        Upload(h, d, mip, slice, data, rowPitch);
        CheckGl("UpdateTexture");
    }

    // Fills every level below the top one from level 0, so level 0 must be written first.
    void GenerateMips(std::uint32_t h, const TextureDesc&) override
    {
        glGenerateTextureMipmap(h);
        CheckGl("GenerateMips");
    }

    std::uint32_t CreateTextureView(std::uint32_t source, const TextureDesc& d) override
    {
        // A view needs a name that was never bound: glGenTextures, not glCreateTextures.
        GLuint view = 0;
        glGenTextures(1, &view);
        // The view covers mipLevels levels and arraySize layers, both counted from 0. GL accepts
        // only a format from the same size class as the source's, such as RGBA8 with its sRGB
        // twin. The storage lives until the source and all its views are deleted.
        glTextureView(view, TextureTarget(d.type, d.sampleCount), source, ToGl(d.format).internal, 0,
                      static_cast<GLuint>(d.mipLevels), 0, static_cast<GLuint>(d.arraySize));
        CheckGl("CreateTextureView");
        return view;
    }

    // Asks the driver twice: how many sample counts it offers for the format, then which ones.
    // Counts need not be contiguous, so the wanted one is searched for rather than compared with a
    // maximum.
    bool SupportsSamples(Format format, std::uint32_t samples) const override
    {
        const GLenum internal = ToGl(format).internal;
        GLint count = 0;
        glGetInternalformativ(GL_TEXTURE_2D_MULTISAMPLE, internal, GL_NUM_SAMPLE_COUNTS, 1, &count);
        // An unsupported format has no counts. Returning here also avoids a query into an empty
        // vector.
        if (count <= 0) return false;
        std::vector<GLint> counts(static_cast<std::size_t>(count));
        glGetInternalformativ(GL_TEXTURE_2D_MULTISAMPLE, internal, GL_SAMPLES, count, counts.data());
        return std::find(counts.begin(), counts.end(), static_cast<GLint>(samples)) != counts.end();
    }

    // Copies level 0 from a multisampled texture to a single-sampled one of the same size; GL
    // averages the samples during the blit. The attachments stay on the two helper framebuffers
    // until the next call replaces them.
    void ResolveTexture(std::uint32_t dest, std::uint32_t source, const TextureDesc& d) override
    {
        glNamedFramebufferTexture(m_blitRead, GL_COLOR_ATTACHMENT0, source, 0);
        glNamedFramebufferTexture(m_blitDraw, GL_COLOR_ATTACHMENT0, dest, 0);
        glNamedFramebufferReadBuffer(m_blitRead, GL_COLOR_ATTACHMENT0);
        glNamedFramebufferDrawBuffer(m_blitDraw, GL_COLOR_ATTACHMENT0);
        Blit(m_blitRead, m_blitDraw, static_cast<GLint>(d.width), static_cast<GLint>(d.height), false);
        CheckGl("ResolveTexture");
    }

    void ReadPixels(std::uint32_t h, const TextureDesc& d, std::vector<std::uint8_t>& out) override
    {
        // Every texel comes back as four bytes whatever the texture's own format, since GL
        // converts to RGBA8. The product is widened before multiplying, so large textures do not
        // overflow 32 bits. Level 0 of the first slice alone is read; ReadTexture returns whole
        // levels in their native format.
        out.resize(static_cast<std::size_t>(d.width) * d.height * 4);
        glGetTextureSubImage(h, 0, 0, 0, 0, static_cast<GLsizei>(d.width), static_cast<GLsizei>(d.height), 1,
                             GL_RGBA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(out.size()), out.data());
        CheckGl("ReadPixels");
    }

    // ---- passes

    void BeginPass(std::uint32_t rt, std::uint32_t, std::uint32_t, std::uint32_t colourCount, bool hasDepth,
                   const PassDesc& d) override
    {
        // The bind comes first because the clears below act on m_drawFbo. Sync does not touch the
        // framebuffer, so the draws that follow land in this target until another pass begins.
        BindDrawFramebuffer(rt);
        // Room for each colour target plus one entry for depth and stencil.
        std::array<GLenum, MaxColourTargets + 1> discard{};
        GLsizei discards = 0;
        for (std::uint32_t i = 0; i < colourCount; ++i)
        {
            if (d.colourLoad[i] == LoadAction::Clear) ClearColour(i, d.clearColour[i]);
            if (d.colourLoad[i] == LoadAction::DontCare) discard[discards++] = GL_COLOR_ATTACHMENT0 + i;
        }
        // Both flags are passed even for a depth-only target; ClearDepthStencil drops the stencil
        // part when the framebuffer has none.
        if (hasDepth && d.depthLoad == LoadAction::Clear)
            ClearDepthStencil(ClearDepth | ClearStencil, d.clearDepth, d.clearStencil);
        if (hasDepth && d.depthLoad == LoadAction::DontCare)
            discard[discards++] = GL_DEPTH_STENCIL_ATTACHMENT;
        // Tells the driver that the old contents are not needed, which can spare it loading them.
        // After this they are undefined, so the pass has to draw every pixel it wants defined.
        if (discards) glInvalidateNamedFramebufferData(rt, discards, discard.data());
        CheckGl("BeginPass");
    }

    void EndPass() override {}

    // Clears the whole target. GL applies the scissor and the colour mask to clears, while
    // Direct3D applies neither, so both are opened first. m_gl then differs from m_want, and the
    // next Sync restores what the caller set.
    void ClearColour(std::uint32_t index, const std::array<float, 4>& rgba) override
    {
        SetScissorTest(false);
        SetColourMask(index, ColourWriteAll);
        glClearNamedFramebufferfv(m_drawFbo, GL_COLOR, static_cast<GLint>(index), rgba.data());
        CheckGl("ClearColour");
    }

    // GL masks depth and stencil clears like draws, so each write mask is opened for the parts
    // being cleared.
    void ClearDepthStencil(std::uint32_t flags, float depth, std::uint8_t stencil) override
    {
        SetScissorTest(false);
        if (flags & ClearDepth) SetDepthMask(true);
        if (flags & ClearStencil) SetStencilWriteMask(0xFF);
        const GLint s = stencil;
        // When both are asked for and present, one call clears them together, since they share a
        // packed image. Otherwise each is cleared on its own, and stencil is skipped if the
        // framebuffer has none.
        if ((flags & ClearDepth) && (flags & ClearStencil) && m_drawHasStencil)
            glClearNamedFramebufferfi(m_drawFbo, GL_DEPTH_STENCIL, 0, depth, s);
        else
        {
            if (flags & ClearDepth) glClearNamedFramebufferfv(m_drawFbo, GL_DEPTH, 0, &depth);
            if ((flags & ClearStencil) && m_drawHasStencil)
                glClearNamedFramebufferiv(m_drawFbo, GL_STENCIL, 0, &s);
        }
        CheckGl("ClearDepthStencil");
    }

    // ---- state

    void ApplyShader(std::uint32_t h) override { m_want.program = h; }
    // Handle 0 selects the empty VAO, so m_want.vao is a real object at every draw.
    void ApplyInputLayout(std::uint32_t h) override { m_want.vao = h ? h : m_emptyVao; }
    void ApplyVertexBuffer(std::uint32_t slot, std::uint32_t h, std::uint32_t stride,
                           std::uint32_t offset) override
    {
        // Kept outside m_want because GL stores these bindings per VAO. Sync compares them with
        // the record of whichever layout is current, so they carry over when the layout changes.
        m_wantVertex[slot] = {h, static_cast<GLintptr>(offset), static_cast<GLsizei>(stride)};
    }
    void ApplyIndexBuffer(std::uint32_t h) override { m_wantIndex = h; }
    void ApplyConstantBuffer(std::uint32_t slot, std::uint32_t h) override { m_want.ubo[slot] = h; }
    void ApplyTexture(std::uint32_t slot, std::uint32_t h) override { m_want.texture[slot] = h; }
    void ApplySampler(std::uint32_t slot, std::uint32_t h) override
    {
        m_want.sampler[slot] = h ? h : m_defaultSampler;
    }

    // Records all targets, whether the pass uses them or not. Bits in the write mask beyond the
    // four channels are dropped, so that the comparison in SetColourMask sees just what GL can
    // hold.
    void ApplyBlend(std::uint32_t, const BlendDesc& d, const std::array<float, 4>& factor) override
    {
        for (std::uint32_t i = 0; i < MaxColourTargets; ++i)
        {
            const TargetBlendDesc& t = d.target[i];
            m_want.blend[i] = {t.enable,         ToGl(t.src),
                               ToGl(t.dest),     ToGl(t.op),
                               ToGl(t.srcAlpha), ToGl(t.destAlpha),
                               ToGl(t.opAlpha),  static_cast<std::uint8_t>(t.writeMask & ColourWriteAll)};
        }
        m_want.alphaToCoverage = d.alphaToCoverage;
        m_want.blendColour = factor;
    }

    void ApplyDepthStencil(std::uint32_t, const DepthStencilDesc& d, std::uint8_t ref) override
    {
        // Direct3D writes no depth while the test is off; GL's mask would still allow it
        // for clears only, so both come out the same.
        m_want.depthTest = d.depthEnable;
        m_want.depthMask = d.depthEnable && d.depthWrite;
        m_want.depthFunc = ToGl(d.depthFunc);
        m_want.stencilTest = d.stencilEnable;
        m_want.stencilReadMask = d.stencilReadMask;
        m_want.stencilWriteMask = d.stencilWriteMask;
        m_want.stencilRef = ref;
        m_want.front = {ToGl(d.front.func), ToGl(d.front.fail), ToGl(d.front.depthFail), ToGl(d.front.pass)};
        m_want.back = {ToGl(d.back.func), ToGl(d.back.fail), ToGl(d.back.depthFail), ToGl(d.back.pass)};
    }

    void ApplyRasterizer(std::uint32_t, const RasterizerDesc& d) override
    {
        // With culling off, cullFace still gets a value, but GL ignores it while GL_CULL_FACE is
        // disabled.
        m_want.polygonMode = d.fill == FillMode::Wireframe ? GL_LINE : GL_FILL;
        m_want.cull = d.cull != CullMode::None;
        m_want.cullFace = d.cull == CullMode::Front ? GL_FRONT : GL_BACK;
        m_want.frontFace = d.frontCounterClockwise ? GL_CCW : GL_CW;
        // Direct3D: bias = DepthBias * r + SlopeScaledDepthBias * max slope; GL: units * r + factor * slope.
        m_want.polygonOffset = d.depthBias != 0 || d.slopeScaledDepthBias != 0;
        // A depth bias of 16 with a slope scale of 1.5 becomes 16 units and a factor of 1.5. With
        // both zero, the offset is switched off and Sync leaves the old numbers in GL.
        m_want.offsetFactor = d.slopeScaledDepthBias;
        m_want.offsetUnits = static_cast<float>(d.depthBias);
        m_want.offsetClamp = d.depthBiasClamp;
        // With depth clamping on, GL does not clip at the near and far planes but clamps depth
        // into the range.
        m_want.depthClamp = d.depthClipDisable;
        m_want.scissorTest = d.scissorEnable;
        m_want.multisample = !d.multisampleDisable;
    }

    void ApplyViewport(const Viewport& v) override
    {
        m_want.viewport = {v.x, v.y, v.width, v.height};
        m_want.depthRange = {v.minDepth, v.maxDepth};
    }

    void ApplyScissor(const Rect& r) override
    {
        // GL takes a corner and a size, not two corners: left 10 and right 110 give x 10 and width
        // 100.
        m_want.scissor = {r.left, r.top, r.right - r.left, r.bottom - r.top};
    }

    // Sends pending state, then issues the draw. All draws use the instanced forms, so the
    // instance count must be at least 1 for anything to appear.
    void Draw(const DrawCall& c) override
    {
        Sync();
        const GLenum mode = ToGl(c.topology);
        const auto count = static_cast<GLsizei>(c.count), instances = static_cast<GLsizei>(c.instances);
        if (c.indexed)
        {
            const bool wide = c.indexFormat == IndexFormat::UInt32;
            // GL wants the start of the indices as a byte offset, passed as a pointer. With an
            // indexOffset of 100 and a first index of 6, 16-bit indices give 100 + 6 * 2 = 112 and
            // 32-bit ones 124. The multiplication is done in pointer width, so it cannot wrap at
            // 32 bits in a 64-bit build.
            const std::uintptr_t offset =
                c.indexOffset + static_cast<std::uintptr_t>(c.first) * (wide ? 4 : 2);
            glDrawElementsInstancedBaseVertexBaseInstance(
                mode, count, wide ? GL_UNSIGNED_INT : GL_UNSIGNED_SHORT,
                reinterpret_cast<const void*>(offset), instances, c.baseVertex, c.firstInstance);
        }
        else
            glDrawArraysInstancedBaseInstance(mode, static_cast<GLint>(c.first), count, instances,
                                              c.firstInstance);
        CheckGl("Draw");
    }

    // ---- compute

    void ApplyResources() override
    {
        for (std::uint32_t i = 0; i < MaxConstantBuffers; ++i)
            if (m_gl.ubo[i] != m_want.ubo[i]) glBindBufferBase(GL_UNIFORM_BUFFER, i, m_gl.ubo[i] = m_want.ubo[i]);
        for (std::uint32_t i = 0; i < MaxTextureSlots; ++i)
        {
            if (m_gl.texture[i] != m_want.texture[i]) glBindTextureUnit(i, m_gl.texture[i] = m_want.texture[i]);
            if (m_gl.sampler[i] != m_want.sampler[i]) glBindSampler(i, m_gl.sampler[i] = m_want.sampler[i]);
        }
    }

    // Images have a cache of their own and are bound at once, not at the next draw. An empty slot
    // is recorded as texture 0 with GL_R8, the same as the default ImageBinding, so clearing an
    // empty slot costs nothing.
    void ApplyImage(std::uint32_t slot, std::uint32_t texture, Format format) override
    {
        const ImageBinding want{texture, texture ? ToGl(format).internal : GL_R8};
        if (m_images[slot] == want) return;
        m_images[slot] = want;
        // Layered, so a volume's every slice is one image.
        glBindImageTexture(slot, texture, 0, GL_TRUE, 0, GL_READ_WRITE, want.format);
        CheckGl("ApplyImage");
    }

    // Binds the program through m_gl but leaves m_want.program alone, so the next Sync returns to
    // the drawing shader by itself.
    void Dispatch(std::uint32_t program, std::uint32_t x, std::uint32_t y, std::uint32_t z) override
    {
        if (m_gl.program != program) glUseProgram(m_gl.program = program);
        glDispatchCompute(x, y, z);
        CheckGl("Dispatch");
    }

    // GL does not order a shader's image writes against later reads on its own, and Dispatch
    // issues no barrier. The caller must place this between the dispatch that writes and whatever
    // uses the result.
    void Barrier() override
    {
        // Everything a later pass, draw, copy, clear or read-back may do with an image.
        glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT |
                        GL_TEXTURE_UPDATE_BARRIER_BIT | GL_FRAMEBUFFER_BARRIER_BIT | GL_PIXEL_BUFFER_BARRIER_BIT);
    }

    // Clears every layer of each level directly, with no framebuffer, so no mask or scissor takes
    // part. GL converts the value to the texture's format. Passing GL_RGBA limits this to colour
    // formats.
    void ClearTexture(std::uint32_t h, const TextureDesc& d, const std::array<float, 4>& value) override
    {
        for (std::uint32_t mip = 0; mip < d.mipLevels; ++mip)
            glClearTexImage(h, static_cast<GLint>(mip), GL_RGBA, GL_FLOAT, value.data());
        CheckGl("ClearTexture");
    }

    void ReadTexture(std::uint32_t h, const TextureDesc& d, std::uint32_t mip,
                     std::vector<std::uint8_t>& out) override
    {
        const GlFormat f = ToGl(d.format);
        // Each level halves the size, rounding down but not below 1: 300 wide at mip 2 is 75, and
        // 4 wide at mip 3 is 1.
        const std::size_t w = std::max(1u, d.width >> mip), hh = std::max(1u, d.height >> mip);
        out.resize(w * hh * d.arraySize * FormatSize(d.format));
        // `out` has room for tightly packed rows. With an alignment of 4, a 5-texel R8 row would
        // take 8 bytes and the result would not fit.
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTextureImage(h, static_cast<GLint>(mip), f.format, f.type, static_cast<GLsizei>(out.size()),
                          out.data());
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        CheckGl("ReadTexture");
    }

    void PushDebugGroup(const char* name) override
    {
        // A length of -1 means that the name ends at its null character. Each push needs its
        // matching PopDebugGroup, as GL keeps the groups on a stack of limited depth.
        glPushDebugGroup(GL_DEBUG_SOURCE_APPLICATION, 0, -1, name);
    }
    void PopDebugGroup() override { glPopDebugGroup(); }

    void Present(std::uint32_t rt, std::uint32_t width, std::uint32_t height) override
    {
        if (!m_window)
        {
            // A context on a chosen EGL device has no window: the frame stays in
            // the back buffer, and only the frames in flight are limited.
            glFlush();
            LimitFramesInFlight();
            CheckGl("Present");
            return;
        }
        int dw = 0, dh = 0;
        SDL_GL_GetDrawableSize(m_window, &dw, &dh);
        // A minimised window can have no area, and then there is nothing to blit to. The swap and
        // the fence still happen, so the frame is counted as usual.
        if (dw > 0 && dh > 0)
        {
            SetScissorTest(false);
            // The back buffer holds final colours: no sRGB encoding on the way out.
            glDisable(GL_FRAMEBUFFER_SRGB);
            // The destination runs from dh down to 0, which turns the picture over: row 0 of the
            // target lands on the window's top row. Equal sizes are copied texel for texel; a
            // different size is scaled with linear filtering.
            glBlitNamedFramebuffer(
                rt, 0, 0, 0, static_cast<GLint>(width), static_cast<GLint>(height), 0, dh, dw, 0,
                GL_COLOR_BUFFER_BIT,
                (static_cast<std::uint32_t>(dw) == width && static_cast<std::uint32_t>(dh) == height)
                    ? GL_NEAREST
                    : GL_LINEAR);
            // Sync does not track this switch, so it has to go back on here, or later passes would
            // write to sRGB targets without encoding.
            glEnable(GL_FRAMEBUFFER_SRGB);
        }
        SDL_GL_SwapWindow(m_window);
        // A window made here has no event loop of its own, so its events are pumped and thrown
        // away to keep it responsive and the queue short. On the caller's window the events are
        // left for the caller to read.
        if (m_ownWindow)
        {
            SDL_PumpEvents();
            SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        }
        LimitFramesInFlight();
        CheckGl("Present");
    }

    // Counts fences that have not been waited for yet. LimitFramesInFlight retires them only when
    // the limit is passed, so some of these frames may be finished already.
    std::uint32_t FramesInFlight() const override { return static_cast<std::uint32_t>(m_inFlight.size()); }

    // The answer is kept in m_lost once it is true. GL can report no error again after the reset
    // has completed, though the context stays unusable.
    bool ContextLost() override
    {
        // Without a robust context the driver never reports a reset; the call is cheap.
        if (!m_lost && glGetGraphicsResetStatus() != GL_NO_ERROR) m_lost = true;
        return m_lost;
    }

private:
    // Goes by the environment variables of X11 and Wayland and does not try to connect, so a stale
    // variable still counts as a display.
    static bool HasDisplay() { return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY"); }

    // EGL_DRM_RENDER_NODE_FILE_EXT of EGL_EXT_device_drm_render_node, which
    // libepoxy's headers predate.
    static constexpr EGLint DrmRenderNodeFile = 0x3377;

    // The EGL device of an adapter: the DRM device file it reports (its card or
    // render node), or Mesa's software device for SoftwareAdapterNode.
    static bool DeviceMatches(EGLDeviceEXT device, const std::string& node)
    {
        // The query may return null; the empty string then simply matches no extension.
        const char* extensions = eglQueryDeviceStringEXT(device, EGL_EXTENSIONS);
        const std::string list = extensions ? extensions : "";
        if (node == SoftwareAdapterNode) return list.find("EGL_MESA_device_software") != std::string::npos;
        // This name is also the start of the render node extension's name, so a device listing
        // just that one gets in here as well. The null check on `file` covers that case.
        if (list.find("EGL_EXT_device_drm") != std::string::npos)
        {
            const char* file = eglQueryDeviceStringEXT(device, EGL_DRM_DEVICE_FILE_EXT);
            if (file && node == file) return true;
        }
        if (list.find("EGL_EXT_device_drm_render_node") != std::string::npos)
        {
            const char* file = eglQueryDeviceStringEXT(device, DrmRenderNodeFile);
            if (file && node == file) return true;
        }
        return false;
    }

    // A surfaceless OpenGL 4.5 core context on the EGL device of `node`; false
    // (nothing kept) where EGL cannot enumerate devices or none matches.
    bool StartOnEglDevice(const std::string& node)
    {
        // These are client extensions, asked for without a display. Both are needed: one lists the
        // devices, the other opens a display on one of them.
        if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_EXT_device_enumeration") ||
            !epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_EXT_platform_device"))
            return false;
        // Mesa reports no devices to a query without room for them: ask with room.
        std::vector<EGLDeviceEXT> devices(64);
        EGLint count = 0;
        if (!eglQueryDevicesEXT(static_cast<EGLint>(devices.size()), devices.data(), &count) || count <= 0)
            return false;
        // The first matching device decides: if it cannot be set up, the search ends with false
        // instead of trying another.
        for (EGLint i = 0; i < count; ++i)
        {
            if (!DeviceMatches(devices[static_cast<std::size_t>(i)], node)) continue;
            EGLDisplay display =
                eglGetPlatformDisplayEXT(EGL_PLATFORM_DEVICE_EXT, devices[static_cast<std::size_t>(i)], nullptr);
            if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return false;
            // From here on the destructor terminates the display, including when a later step
            // returns false.
            m_eglDisplay = display;
            const EGLint configWanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
            EGLConfig config = nullptr;
            EGLint configs = 0;
            const EGLint contextWanted[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
                                            EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                            EGL_NONE};
            // Nothing is drawn to an EGL surface: a context without a config is
            // enough where the config list offers none (Mesa's device displays).
            if (!epoxy_has_egl_extension(display, "EGL_KHR_surfaceless_context") ||
                !eglBindAPI(EGL_OPENGL_API) || !eglChooseConfig(display, configWanted, &config, 1, &configs))
                return false;
            // An empty list is not an error to eglChooseConfig, so the count has to be checked
            // separately. Going on without a config needs an extension of its own.
            if (configs < 1)
            {
                if (!epoxy_has_egl_extension(display, "EGL_KHR_no_config_context")) return false;
                config = nullptr; // EGL_NO_CONFIG_KHR
            }
            m_eglContext = eglCreateContext(display, config, EGL_NO_CONTEXT, contextWanted);
            if (m_eglContext == EGL_NO_CONTEXT) return false;
            if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, m_eglContext))
            {
                // The member must return to EGL_NO_CONTEXT, because the destructor takes any other
                // value as a current context and makes GL calls on it.
                eglDestroyContext(display, m_eglContext);
                m_eglContext = EGL_NO_CONTEXT;
                return false;
            }
            return true;
        }
        return false;
    }

    // A swap chain lets the CPU run at most a few frames ahead of the GPU; an
    // off-screen swap returns at once, so a fence per frame does the same here:
    // frame n waits until frame n - MaxFramesInFlight has been drawn, and a frame
    // counted is a frame the GPU has (nearly) finished.
    void LimitFramesInFlight()
    {
        // The fence goes in after the frame's commands, so it is signalled once the GPU has
        // finished them.
        m_inFlight.push_back(glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0));
        // One fence is added per call, so the loop normally runs once, for the oldest frame, as
        // soon as the limit is passed.
        while (m_inFlight.size() > Device::MaxFramesInFlight)
        {
            GLsync oldest = m_inFlight.front();
            m_inFlight.pop_front();
            GLenum status = GL_TIMEOUT_EXPIRED;
            // Each wait lasts up to a second (1,000,000,000 ns) and is repeated while it times
            // out. A failed wait gives another status and ends the loop, so an error does not hang
            // the caller. The flush bit makes sure that the fence has been sent to the GPU, or the
            // wait might not end.
            while (status == GL_TIMEOUT_EXPIRED)
                status = glClientWaitSync(oldest, GL_SYNC_FLUSH_COMMANDS_BIT, 1'000'000'000);
            glDeleteSync(oldest);
        }
    }

    void StartVideo()
    {
        if (!SDL_WasInit(SDL_INIT_VIDEO))
        {
            // SDL's off-screen driver gives an EGL context on Mesa without any display
            // server; it is chosen when no window can be shown or none is wanted.
            // The hint is not set for a hidden window on a real display: it would
            // stay in force for every later window of the process.
            if (!HasDisplay()) SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
        }
        // Called even when video is already running, because SDL counts the starts and the
        // destructor gives one back.
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
            Fail(Result::InitFailed, fmt::format("Gfx: no video: {}", SDL_GetError()));
        m_sdlStarted = true;
    }

    // Reads the log of a shader, or of a program when `program` is set. Drivers tend to end logs
    // with line breaks, which are trimmed so that the text sits well inside an error message.
    static std::string ShaderLog(GLuint object, bool program)
    {
        GLint length = 0;
        program ? glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length)
                : glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
        // The reported length includes the closing null and is 0 when there is no log. At least
        // one zero byte is kept, so the strlen below has an end to find.
        std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
        program ? glGetProgramInfoLog(object, length, nullptr, log.data())
                : glGetShaderInfoLog(object, length, nullptr, log.data());
        log.resize(std::strlen(log.c_str()));
        while (!log.empty() && (log.back() == '\n' || log.back() == ' '))
            log.pop_back();
        return log;
    }

    // Writes one whole mip level of one slice. The data must be in the client layout that ToGl
    // names for the format, with rows rowPitch bytes apart, or tightly packed when rowPitch is 0.
    static void Upload(GLuint t, const TextureDesc& d, std::uint32_t mip, std::uint32_t slice,
                       const void* data, std::uint32_t rowPitch)
    {
        const GlFormat f = ToGl(d.format);
        const auto w = static_cast<GLsizei>(std::max(1u, d.width >> mip));
        const auto h = static_cast<GLsizei>(std::max(1u, d.height >> mip));
        const std::uint32_t texel = FormatSize(d.format);
        // GL counts the row length in texels: a pitch of 1024 bytes at 4 bytes per texel is 256.
        // The pitch must be a multiple of the texel size, since the division drops any remainder.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, rowPitch ? static_cast<GLint>(rowPitch / texel) : 0);
        if (d.type == TextureType::Texture2D)
            glTextureSubImage2D(t, static_cast<GLint>(mip), 0, 0, w, h, f.format, f.type, data);
        else // array slices and cube faces alike
            glTextureSubImage3D(t, static_cast<GLint>(mip), 0, 0, static_cast<GLint>(slice), w, h, 1,
                                f.format, f.type, data);
        // The row length is context-wide and not in the cache, so it goes back to 0, tightly
        // packed, for the next upload.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    }

    // Attaching a whole level of an array, cube or volume makes the attachment layered, and a
    // geometry shader can then choose the layer. Otherwise a single slice is attached. A plain 2D
    // texture has no layers and must take the first call.
    static void Attach(GLuint fbo, GLenum attachment, const BackendAttachment& a)
    {
        if (a.allSlices || (a.type == TextureType::Texture2D))
            glNamedFramebufferTexture(fbo, attachment, a.texture, static_cast<GLint>(a.mipLevel));
        else
            glNamedFramebufferTextureLayer(fbo, attachment, a.texture, static_cast<GLint>(a.mipLevel),
                                           static_cast<GLint>(a.slice));
    }

    // Binds the target for drawing and notes whether it has a stencil attachment. Asking once per
    // bind saves ClearDepthStencil from querying the driver each time.
    void BindDrawFramebuffer(GLuint fbo)
    {
        if (m_drawFbo != fbo || m_force)
        {
            glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
            m_drawFbo = fbo;
            GLint type = GL_NONE;
            glGetNamedFramebufferAttachmentParameteriv(fbo, GL_STENCIL_ATTACHMENT,
                                                       GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &type);
            m_drawHasStencil = type != GL_NONE;
        }
    }

    void Blit(GLuint read, GLuint draw, GLint w, GLint h, bool flip)
    {
        // GL clips blits to the scissor rectangle, so a scissor left over from a draw would cut
        // the copy short.
        SetScissorTest(false);
        glBlitNamedFramebuffer(read, draw, 0, 0, w, h, 0, flip ? h : 0, w, flip ? 0 : h, GL_COLOR_BUFFER_BIT,
                               GL_NEAREST);
    }

    // Cached setters: a GL call only when the value differs from what GL holds.
    void Enable(GLenum cap, bool& held, bool want)
    {
        if (held != want || m_force)
        {
            want ? glEnable(cap) : glDisable(cap);
            held = want;
        }
    }
    void SetScissorTest(bool on) { Enable(GL_SCISSOR_TEST, m_gl.scissorTest, on); }
    void SetDepthMask(bool on)
    {
        if (m_gl.depthMask != on || m_force)
        {
            glDepthMask(on ? GL_TRUE : GL_FALSE);
            m_gl.depthMask = on;
        }
    }
    void SetStencilWriteMask(GLuint mask)
    {
        if (m_gl.stencilWriteMask != mask || m_force)
        {
            glStencilMask(mask);
            m_gl.stencilWriteMask = mask;
        }
    }
    // Shared by ClearColour and Sync. Both go through the cached mask, which is how a clear's
    // temporary full mask is noticed and undone at the next draw.
    void SetColourMask(std::uint32_t i, std::uint8_t mask)
    {
        if (m_gl.blend[i].mask != mask || m_force)
        {
            glColorMaski(i, (mask & ColourWriteRed) != 0, (mask & ColourWriteGreen) != 0,
                         (mask & ColourWriteBlue) != 0, (mask & ColourWriteAlpha) != 0);
            m_gl.blend[i].mask = mask;
        }
    }

    // Brings GL in line with m_want, sending just what differs from m_gl and recording it there.
    // Values that GL ignores while their feature is off are left unsent and unrecorded, so the
    // difference is still found when the feature is turned on. A new piece of state needs a field
    // in GlValues, an Apply* method that sets it and a comparison here.
    void Sync()
    {
        GlValues& g = m_gl;
        const GlValues& w = m_want;
        const bool f = m_force;
        if (g.program != w.program || f) glUseProgram(g.program = w.program);
        if (g.vao != w.vao || f) glBindVertexArray(g.vao = w.vao);
        if (w.vao != m_emptyVao)
        {
            // Buffers are compared with what this VAO holds, not with the previous draw. Switching
            // between two layouts that keep their buffers therefore costs one bind and no
            // attachments.
            VaoBindings& vb = m_vaos[w.vao];
            for (std::uint32_t i = 0; i < MaxVertexBuffers; ++i)
                if (vb.vertex[i] != m_wantVertex[i] || f)
                {
                    vb.vertex[i] = m_wantVertex[i];
                    glVertexArrayVertexBuffer(w.vao, i, vb.vertex[i].buffer, vb.vertex[i].offset,
                                              vb.vertex[i].stride);
                }
            if (vb.index != m_wantIndex || f) glVertexArrayElementBuffer(w.vao, vb.index = m_wantIndex);
        }
        else if (m_emptyIndex != m_wantIndex || f)
            glVertexArrayElementBuffer(m_emptyVao, m_emptyIndex = m_wantIndex);
        for (std::uint32_t i = 0; i < MaxConstantBuffers; ++i)
            if (g.ubo[i] != w.ubo[i] || f) glBindBufferBase(GL_UNIFORM_BUFFER, i, g.ubo[i] = w.ubo[i]);
        for (std::uint32_t i = 0; i < MaxTextureSlots; ++i)
        {
            if (g.texture[i] != w.texture[i] || f) glBindTextureUnit(i, g.texture[i] = w.texture[i]);
            if (g.sampler[i] != w.sampler[i] || f) glBindSampler(i, g.sampler[i] = w.sampler[i]);
        }
        for (std::uint32_t i = 0; i < MaxColourTargets; ++i)
        {
            TargetBlend& gb = g.blend[i];
            const TargetBlend& wb = w.blend[i];
            if (gb.enable != wb.enable || f)
            {
                wb.enable ? glEnablei(GL_BLEND, i) : glDisablei(GL_BLEND, i);
                gb.enable = wb.enable;
            }
            // Skipped while blending is off. The cache keeps the values GL really has, so turning
            // blending on later still sends the right factors.
            if (wb.enable && (gb.src != wb.src || gb.dest != wb.dest || gb.srcAlpha != wb.srcAlpha ||
                              gb.destAlpha != wb.destAlpha || f))
            {
                glBlendFuncSeparatei(i, wb.src, wb.dest, wb.srcAlpha, wb.destAlpha);
                gb.src = wb.src, gb.dest = wb.dest, gb.srcAlpha = wb.srcAlpha, gb.destAlpha = wb.destAlpha;
            }
            if (wb.enable && (gb.op != wb.op || gb.opAlpha != wb.opAlpha || f))
            {
                glBlendEquationSeparatei(i, wb.op, wb.opAlpha);
                gb.op = wb.op, gb.opAlpha = wb.opAlpha;
            }
            SetColourMask(i, wb.mask);
        }
        if (g.blendColour != w.blendColour || f)
        {
            glBlendColor(w.blendColour[0], w.blendColour[1], w.blendColour[2], w.blendColour[3]);
            g.blendColour = w.blendColour;
        }
        Enable(GL_SAMPLE_ALPHA_TO_COVERAGE, g.alphaToCoverage, w.alphaToCoverage);
        Enable(GL_DEPTH_TEST, g.depthTest, w.depthTest);
        SetDepthMask(w.depthMask);
        if (g.depthFunc != w.depthFunc || f) glDepthFunc(g.depthFunc = w.depthFunc);
        Enable(GL_STENCIL_TEST, g.stencilTest, w.stencilTest);
        // With the stencil test off GL neither tests nor writes stencil in draws, so the rest can
        // wait. That includes a write mask opened by a clear, which is put back when the test is
        // next enabled.
        if (w.stencilTest || f)
        {
            SetStencilWriteMask(w.stencilWriteMask);
            // GL sets function, reference and read mask in a single call, so a change to any of
            // them sends them all, for both facings.
            if (g.front.func != w.front.func || g.back.func != w.back.func || g.stencilRef != w.stencilRef ||
                g.stencilReadMask != w.stencilReadMask || f)
            {
                glStencilFuncSeparate(GL_FRONT, w.front.func, w.stencilRef, w.stencilReadMask);
                glStencilFuncSeparate(GL_BACK, w.back.func, w.stencilRef, w.stencilReadMask);
                // The functions are copied before the comparisons below. Those compare whole
                // StencilFace values, and with func already equal, only a change of operation can
                // make them differ.
                g.front.func = w.front.func, g.back.func = w.back.func;
                g.stencilRef = w.stencilRef, g.stencilReadMask = w.stencilReadMask;
            }
            if (g.front != w.front || f)
            {
                glStencilOpSeparate(GL_FRONT, w.front.fail, w.front.depthFail, w.front.pass);
                g.front = w.front;
            }
            if (g.back != w.back || f)
            {
                glStencilOpSeparate(GL_BACK, w.back.fail, w.back.depthFail, w.back.pass);
                g.back = w.back;
            }
        }
        if (g.polygonMode != w.polygonMode || f)
            glPolygonMode(GL_FRONT_AND_BACK, g.polygonMode = w.polygonMode);
        Enable(GL_CULL_FACE, g.cull, w.cull);
        if (g.cullFace != w.cullFace || f) glCullFace(g.cullFace = w.cullFace);
        if (g.frontFace != w.frontFace || f) glFrontFace(g.frontFace = w.frontFace);
        Enable(GL_POLYGON_OFFSET_FILL, g.polygonOffset, w.polygonOffset);
        if (w.polygonOffset && (g.offsetFactor != w.offsetFactor || g.offsetUnits != w.offsetUnits ||
                                g.offsetClamp != w.offsetClamp || f))
        {
            // The clamp needs an extension here; without it the bias is applied unclamped. The
            // clamp value is cached either way, so it does not cause repeated calls.
            if (m_offsetClamp)
                glPolygonOffsetClampEXT(w.offsetFactor, w.offsetUnits, w.offsetClamp);
            else
                glPolygonOffset(w.offsetFactor, w.offsetUnits);
            g.offsetFactor = w.offsetFactor, g.offsetUnits = w.offsetUnits, g.offsetClamp = w.offsetClamp;
        }
        Enable(GL_DEPTH_CLAMP, g.depthClamp, w.depthClamp);
        Enable(GL_SCISSOR_TEST, g.scissorTest, w.scissorTest);
        Enable(GL_MULTISAMPLE, g.multisample, w.multisample);
        if (g.viewport != w.viewport || f)
        {
            // The indexed form takes floats, so a viewport at a fraction of a pixel is kept as
            // given; glViewport would accept only whole numbers.
            glViewportIndexedf(0, w.viewport[0], w.viewport[1], w.viewport[2], w.viewport[3]);
            g.viewport = w.viewport;
        }
        if (g.depthRange != w.depthRange || f)
        {
            glDepthRangeIndexed(0, w.depthRange[0], w.depthRange[1]);
            g.depthRange = w.depthRange;
        }
        if (g.scissor != w.scissor || f)
        {
            glScissor(w.scissor[0], w.scissor[1], w.scissor[2], w.scissor[3]);
            g.scissor = w.scissor;
        }
    }

    // Either made by Init or borrowed from the caller, as m_ownWindow tells. It stays null on the
    // EGL route, and Present uses that to recognise off-screen work.
    SDL_Window* m_window = nullptr;
    // Set on the SDL routes, while m_eglContext is set on the other. At most one of the two is in
    // use, and the destructor tears down whichever it is.
    SDL_GLContext m_context = nullptr;
    EGLDisplay m_eglDisplay = EGL_NO_DISPLAY;
    EGLContext m_eglContext = EGL_NO_CONTEXT;
    bool m_lost = false;
    bool m_ownWindow = false, m_sdlStarted = false;
    bool m_anisotropy = false, m_offsetClamp = false;
    // True just during Init's first Sync; afterwards the cache is trusted to match GL.
    bool m_force = false;
    // m_emptyIndex is the index buffer attached to m_emptyVao, which has no entry in m_vaos to
    // record it. Indexed draws without an input layout need it.
    GLuint m_emptyVao = 0, m_emptyIndex = 0, m_defaultSampler = 0, m_blitRead = 0, m_blitDraw = 0;
    // The framebuffer bound for drawing, which is also the one the clear methods act on.
    // m_drawHasStencil describes this framebuffer and is set along with it.
    GLuint m_drawFbo = 0;
    bool m_drawHasStencil = false;
    // m_gl is what GL holds and m_want what the next draw should see. Any GL call that changes a
    // tracked value must update m_gl as well, or Sync will later skip a call that was needed.
    GlValues m_gl, m_want;
    std::array<VertexBinding, MaxVertexBuffers> m_wantVertex{};
    GLuint m_wantIndex = 0;
    // One record per input layout, made by CreateInputLayout and erased with it.
    std::unordered_map<GLuint, VaoBindings> m_vaos;
    // Fences of presented frames, oldest at the front. They belong to this object and are deleted
    // when waited for or in the destructor.
    std::deque<GLsync> m_inFlight;
    // What one image unit holds. The format is part of the comparison, because the same texture
    // may be bound again under another format.
    struct ImageBinding
    {
        GLuint texture = 0;
        GLenum format = GL_R8;
        bool operator==(const ImageBinding&) const = default;
    };
    std::array<ImageBinding, MaxImageSlots> m_images{};
};

} // namespace

// Makes the object alone; no window, context or GL call exists until Init runs.
std::unique_ptr<GfxBackend> MakeGlBackend()
{
    return std::make_unique<GlBackend>();
}

// Sets up a complete back-end on a tiny headless device, copies what it reports and tears it down
// again on return. Since the usual Init is used, success also means that a full device can be made
// here. After a failure it returns false, and `out` may be partly filled.
bool ProbeRenderer(RendererProbe& out)
{
    try
    {
        DeviceDesc desc{};
        desc.width = 16;
        desc.height = 16;
        desc.headless = true;
        GlBackend backend;
        const DeviceInfo info = backend.Init(desc);
        out.renderer = info.renderer;
        out.vendor = info.vendor;
        out.version = info.version;
        // Done while the context still exists, as the driver may be unloaded once the back-end is
        // gone. Names are added to whatever the list already holds.
        for (const std::filesystem::path& file : LoadedDriverFiles()) out.driverFiles.push_back(file.string());
        // SDL's video subsystem must still be running for this, so it too comes before the
        // back-end is destroyed. If no display mode can be read, the three display fields keep
        // their earlier values and the probe still succeeds.
        SDL_DisplayMode mode{};
        if (SDL_GetCurrentDisplayMode(0, &mode) == 0)
        {
            // SDL uses signed numbers; a negative one would turn into a huge unsigned value, so it
            // becomes 0.
            out.displayWidth = static_cast<std::uint32_t>(std::max(mode.w, 0));
            out.displayHeight = static_cast<std::uint32_t>(std::max(mode.h, 0));
            out.refreshHz = static_cast<std::uint32_t>(std::max(mode.refresh_rate, 0));
        }
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

} // namespace Gfx
