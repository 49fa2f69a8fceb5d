<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="zh_CN">
<context>
    <name>CommandLine</name>
    <message>
        <source>密码：</source>
        <translation>Password: </translation>
    </message>
</context>
<context>
    <name>ConsoleProgress</name>
    <message>
        <source>剩余 %s</source>
        <translation>%s left</translation>
    </message>
</context>
<context>
    <name>HttpClient</name>
    <message>
        <source>找不到该主机名</source>
        <translation>the host name is unknown</translation>
    </message>
    <message>
        <source>无法建立连接（服务器没有运行、地址或端口不对，或被防火墙拒绝）</source>
        <translation>no connection could be made (the server is not running, the address or port is wrong, or a firewall refused it)</translation>
    </message>
    <message>
        <source>服务器 %d 秒没有发送任何数据</source>
        <translation>the server sent nothing for %d seconds</translation>
    </message>
    <message>
        <source>服务器 %d 秒内没有完成回答</source>
        <translation>the server did not finish its answer within %d seconds</translation>
    </message>
    <message>
        <source>连接在服务器回答之前断开</source>
        <translation>the connection closed before the server answered</translation>
    </message>
    <message>
        <source>连接在服务器回答之前断开；这一请求可能已被服务器处理，因此没有重发，请先在服务器上查看结果</source>
        <translation>the connection closed before the server answered; the server may have acted on the request, so it was not sent again. Please check the result on the server first</translation>
    </message>
    <message>
        <source>%s：%s</source>
        <translation>%s: %s</translation>
    </message>
    <message>
        <source>；这一请求可能已被服务器处理，请先在服务器上查看结果</source>
        <translation>; the server may have carried out this request, so please check the result on the server first</translation>
    </message>
</context>
<context>
    <name>ImportCommand</name>
    <message>
        <source>正在下载转码工具...</source>
        <translation>Downloading the transcoder...</translation>
    </message>
    <message>
        <source>正在登录 %s，等待服务器回答...</source>
        <translation>Logging in at %s, waiting for the server...</translation>
    </message>
    <message>
        <source>（无人值守运行，自动回答：继续）</source>
        <translation>(unattended run, answered: go on)</translation>
    </message>
    <message>
        <source>（无人值守运行，自动回答：否；更新包的地址：）</source>
        <translation>(unattended run, answered: no; the update package is at:)</translation>
    </message>
    <message>
        <source>（无人值守运行，--duplicates all：全部导入）</source>
        <translation>(unattended run, --duplicates all: importing them all)</translation>
    </message>
    <message>
        <source>（无人值守运行，--duplicates skip：跳过这%d道试题）</source>
        <translation>(unattended run, --duplicates skip: leaving these %d questions out)</translation>
    </message>
    <message>
        <source>文件：%s，导入了 %d 道试题（模板中共 %d 道），上传了 %d 个文件，共 %s</source>
        <translation>File: %s, %d questions imported (%d in the template), %d files uploaded, %s in all</translation>
    </message>
</context>
<context>
    <name>PhotoCheck</name>
    <message>
        <source>头像</source>
        <translation>Photo</translation>
    </message>
    <message>
        <source>您图片文件所设置的登录字段值不存在于考生信息中，没有找到任何学生，请检查文件名是否为考生登录字段的值</source>
        <translation>The login values your image files are named after match no examinee; no examinee was found. Please check that the file names are the examinees&apos; login values</translation>
    </message>
    <message>
        <source>无法读取目录：%s</source>
        <translation>Cannot read the folder: %s</translation>
    </message>
    <message>
        <source>目录:%s 下不存在png 或jpg图片，照片要求是以登录值命名的jpg和png图片，不支持其他格式，请检查后再试</source>
        <translation>The folder %s holds no PNG or JPG images. Photos must be JPG or PNG images named after the login values; other formats are not supported. Please check and try again</translation>
    </message>
    <message>
        <source>无法读取文件</source>
        <translation>the file cannot be read</translation>
    </message>
    <message>
        <source>文件是空的</source>
        <translation>the file is empty</translation>
    </message>
    <message>
        <source>文件不是有效的 JPEG 或 PNG 图片</source>
        <translation>the file is not a valid JPEG or PNG image</translation>
    </message>
    <message>
        <source>没有照片文件</source>
        <translation>there is no photo file</translation>
    </message>
    <message>
        <source>使用 %s（PNG 优先于 JPG），未使用 %s</source>
        <translation>%s is used (PNG before JPG), not %s</translation>
    </message>
</context>
<context>
    <name>PhotoCommand</name>
    <message>
        <source>正在检查图片...</source>
        <translation>Checking the photos...</translation>
    </message>
    <message>
        <source>找到%d个考生</source>
        <translation>Examinees found: %d</translation>
    </message>
    <message>
        <source>您的账号权限不允许上传考生照片，请使用有管理考生权限的账号登录</source>
        <translation>Your account may not upload examinee photos. Please log in with an account that manages examinees</translation>
    </message>
</context>
<context>
    <name>PhotoUpload</name>
    <message>
        <source>获取上传token时返回空值</source>
        <translation>The server returned no upload tokens</translation>
    </message>
    <message>
        <source>成功上传%d个考生照片，失败%d</source>
        <translation>%d examinee photos uploaded, %d failed</translation>
    </message>
    <message>
        <source>获取上传信息中...</source>
        <translation>Fetching the upload information...</translation>
    </message>
    <message>
        <source>正在上传文件：%s</source>
        <translation>Uploading file: %s</translation>
    </message>
    <message>
        <source>文件 %s 不存在，请检查后重试</source>
        <translation>The file %s does not exist. Please check it and try again</translation>
    </message>
    <message>
        <source>无法为文件 %s 生成上传链接，请稍后再试</source>
        <translation>No upload link could be created for the file %s. Please try again later</translation>
    </message>
    <message>
        <source>程序所需要的文件丢失， 请重新下载安装本工具</source>
        <translation>A file the program needs is missing. Please download and install this tool again</translation>
    </message>
    <message>
        <source>文件 %s 上传失败</source>
        <translation>The file %s failed to upload</translation>
    </message>
    <message>
        <source>%d个考生照片已全部上传到服务器，但服务器没有确认收到：%s。照片不必重新上传，请重新发送确认。</source>
        <translation>All %d examinee photos are on the server, but the server did not confirm receiving them: %s. The photos need not be uploaded again; please resend the confirmation.</translation>
    </message>
    <message>
        <source>%d个考生照片已上传到服务器（另有%d个失败），但服务器没有确认收到：%s。照片不必重新上传，请重新发送确认。</source>
        <translation>%d examinee photos are on the server (%d more failed), but the server did not confirm receiving them: %s. The photos need not be uploaded again; please resend the confirmation.</translation>
    </message>
    <message>
        <source>%s：%s</source>
        <translation>%s: %s</translation>
    </message>
    <message>
        <source>没有可以上传的照片</source>
        <translation>No photo can be uploaded</translation>
    </message>
    <message>
        <source>文件 %s 上传失败：无法连接到服务器的文件接收服务</source>
        <translation>The file %s failed to upload: the server&apos;s file service cannot be reached</translation>
    </message>
    <message>
        <source>文件 %s 上传失败：服务器拒绝了文件或无法保存它，请检查上传令牌和服务器的磁盘空间</source>
        <translation>The file %s failed to upload: the server refused the file or could not store it. Please check the upload token and the server&apos;s free disk space</translation>
    </message>
</context>
<context>
    <name>PhotoWizard</name>
    <message>
        <source>目录不存在，请重新选择</source>
        <translation>The folder does not exist. Please choose another one</translation>
    </message>
    <message>
        <source>请至少选择一项上传</source>
        <translation>Please tick at least one photo to upload</translation>
    </message>
</context>
<context>
    <name>RunCleanup</name>
    <message>
        <source>vrauploadmedia：收到信号 %d，运行已中止，临时文件已删除</source>
        <translation>vrauploadmedia: signal %d received; the run was stopped and its temporary files removed</translation>
    </message>
</context>
<context>
    <name>TFileDownLoadThread</name>
    <message>
        <source>内存不足下载失败</source>
        <translation>The download failed: not enough memory</translation>
    </message>
    <message>
        <source>下载失败，可能的原因是不正确的下载地址</source>
        <translation>The download failed; the download address may be wrong</translation>
    </message>
    <message>
        <source>无法保存下载的文件，请检查临时文件夹的空间和权限</source>
        <translation>The downloaded file cannot be saved; please check the free space and permissions of the temporary folder</translation>
    </message>
    <message>
        <source>下载的文件未通过校验，可能已损坏或被篡改，已删除</source>
        <translation>The downloaded file failed its checksum test (it may be damaged or tampered with) and was deleted</translation>
    </message>
    <message>
        <source>没有配置转码工具的校验值，无法确认下载的文件</source>
        <translation>No checksum of the transcoder is configured, so the downloaded file cannot be verified</translation>
    </message>
    <message>
        <source>下载已取消</source>
        <translation>The download was cancelled</translation>
    </message>
</context>
<context>
    <name>TNwSocketUploader</name>
    <message>
        <source>服务器地址中没有可用的主机名（需要 http://主机:端口 的形式）</source>
        <translation>the server address names no usable host (the form http://host:port is needed)</translation>
    </message>
    <message>
        <source>连接</source>
        <translation>connecting</translation>
    </message>
    <message>
        <source>发送上传令牌</source>
        <translation>sending the upload token</translation>
    </message>
    <message>
        <source>等待服务器确认上传令牌</source>
        <translation>waiting for the server to accept the upload token</translation>
    </message>
    <message>
        <source>发送文件大小</source>
        <translation>sending the file size</translation>
    </message>
    <message>
        <source>等待服务器确认文件大小</source>
        <translation>waiting for the server to accept the file size</translation>
    </message>
    <message>
        <source>等待服务器创建文件</source>
        <translation>waiting for the server to create the file</translation>
    </message>
    <message>
        <source>发送文件内容（已发送 %s，共 %s）</source>
        <translation>sending the file content (%s of %s sent)</translation>
    </message>
    <message>
        <source>读取本地文件 %s</source>
        <translation>reading the local file %s</translation>
    </message>
    <message>
        <source>%d 秒没有响应</source>
        <translation>no response for %d seconds</translation>
    </message>
    <message>
        <source>连接被拒绝（服务没有运行、端口不对或被防火墙拒绝）</source>
        <translation>connection refused (the service is not running, the port is wrong or a firewall refused it)</translation>
    </message>
    <message>
        <source>连接被服务器断开</source>
        <translation>the server broke the connection</translation>
    </message>
    <message>
        <source>无法到达服务器</source>
        <translation>the server cannot be reached</translation>
    </message>
    <message>
        <source>找不到该主机名</source>
        <translation>host name not found</translation>
    </message>
    <message>
        <source>文件接收服务 %s:%d，%s时失败：%s</source>
        <translation>File service %s:%d: failed while %s: %s</translation>
    </message>
    <message>
        <source>服务器关闭了连接</source>
        <translation>the server closed the connection</translation>
    </message>
    <message>
        <source>服务器拒绝（回答 %d）</source>
        <translation>the server refused (reply %d)</translation>
    </message>
    <message>
        <source>读取错误</source>
        <translation>read error</translation>
    </message>
    <message>
        <source>文件在发送时变短了</source>
        <translation>the file became shorter while it was sent</translation>
    </message>
</context>
<context>
    <name>TNwVraUpload</name>
    <message>
        <source>不正确的文件格式， 当前支持上传 MP3, Mp4(h.264) 格式的 音频、视频文件， 文件 %s 不是有效的音视频文件; %s</source>
        <translation>Wrong file format. Audio and video files in MP3 and MP4 (H.264) format can be uploaded; the file %s is not a valid audio or video file; %s</translation>
    </message>
    <message>
        <source>文件 %s 不存在，请检查后重试</source>
        <translation>The file %s does not exist. Please check it and try again</translation>
    </message>
    <message>
        <source>网络错误：%s</source>
        <translation>Network error: %s</translation>
    </message>
    <message>
        <source>未知错误</source>
        <translation>Unknown error</translation>
    </message>
    <message>
        <source>服务器返回了未知的操作：%s</source>
        <translation>The server answered with an unknown action: %s</translation>
    </message>
    <message>
        <source>不正确的返回数据：%s</source>
        <translation>The server sent an invalid answer: %s</translation>
    </message>
    <message>
        <source>服务器返回的数据缺少字段：%s</source>
        <translation>The server&apos;s answer lacks the field: %s</translation>
    </message>
    <message>
        <source>文件 %s 转码失败，上传已停止</source>
        <translation>The file %s could not be transcoded; the upload was stopped</translation>
    </message>
    <message>
        <source>%d个文件上传失败，请尝试重新登录后操作</source>
        <translation>%d file(s) failed to upload. Please log in again and retry</translation>
    </message>
    <message>
        <source>上传中断：%s</source>
        <translation>The upload was interrupted: %s</translation>
    </message>
    <message>
        <source>文件 %s 是空的，请检查后重试</source>
        <translation>The file %s is empty. Please check it and try again</translation>
    </message>
    <message>
        <source>文件名 %s 指向媒体目录之外，不会被读取</source>
        <translation>The file name %s points outside the media folder and is not read</translation>
    </message>
    <message>
        <source>服务器回答了 HTTP %ld</source>
        <translation>the server answered HTTP %ld</translation>
    </message>
    <message>
        <source>文件或目录不存在</source>
        <translation>no such file or folder</translation>
    </message>
    <message>
        <source>没有访问权限</source>
        <translation>permission denied</translation>
    </message>
    <message>
        <source>这是一个目录</source>
        <translation>it is a folder</translation>
    </message>
    <message>
        <source>路径中有一部分不是目录</source>
        <translation>a part of the path is not a folder</translation>
    </message>
    <message>
        <source>磁盘空间不足</source>
        <translation>the disk is full</translation>
    </message>
    <message>
        <source>只读的文件系统</source>
        <translation>read-only file system</translation>
    </message>
    <message>
        <source>无法访问 %s：%s</source>
        <translation>Cannot access %s: %s</translation>
    </message>
    <message>
        <source>登录已失效（服务器答复：会话已结束），请重新登录</source>
        <translation>Your login has ended (the server says the session is over). Please log in again</translation>
    </message>
    <message>
        <source>您的账号没有执行这一操作的权限</source>
        <translation>Your account has no right to do this</translation>
    </message>
    <message>
        <source>服务器没有发放文件上传令牌，上传已停止：%s</source>
        <translation>The server handed out no upload tokens; the upload was stopped: %s</translation>
    </message>
    <message>
        <source>要求从第 %lld 道试题起继续，而模板只有 %lld 道试题</source>
        <translation>it asks to go on from question %lld, but the template has only %lld questions</translation>
    </message>
    <message>
        <source>报告导入了 %lld 道试题，而只发送了 %lld 道</source>
        <translation>it reports %lld questions imported, but only %lld were sent</translation>
    </message>
    <message>
        <source>一页没有导入任何试题，却要求继续</source>
        <translation>a page imported no question, yet asks to go on</translation>
    </message>
    <message>
        <source>有 %lld 道试题没有导入：发送了 %lld 道，服务器只导入了 %lld 道</source>
        <translation>%lld questions were not imported: %lld were sent, the server imported only %lld</translation>
    </message>
    <message>
        <source>导入数量为 %lld</source>
        <translation>an imported count of %lld</translation>
    </message>
    <message>
        <source>服务器的分页回答不正确（%s），已停止</source>
        <translation>The server&apos;s paged answer is wrong (%s); stopped</translation>
    </message>
    <message>
        <source>服务器返回的媒体文件名不正确：%s</source>
        <translation>The server sent an invalid media file name: %s</translation>
    </message>
</context>
<context>
    <name>TfrmLogin</name>
    <message>
        <source>网络链接错误， 请检查您的网络是否正常，然后再试</source>
        <translation>Network connection error. Please check your network and try again</translation>
    </message>
    <message>
        <source>登录失败，请检查您的用户名和密码是否输入正确，然后再试</source>
        <translation>Login failed. Please check your user name and password and try again</translation>
    </message>
    <message>
        <source>您的账号权限不允许执行上传音视频功能，请升级您的账户到专业版或企业版</source>
        <translation>Your account is not allowed to upload audio and video. Please upgrade your account to the Professional or Enterprise edition</translation>
    </message>
    <message>
        <source>您当前使用的是老版本， 需要更新才能进行操作， 现在下载更新吗？</source>
        <translation>You are using an old version that must be updated before you can go on. Download the update now?</translation>
    </message>
    <message>
        <source>https://files.example.com/tools/veranexa-batch-upload-video-audio.zip</source>
        <translation>https://files.example.com/tools/veranexa-batch-upload-video-audio.zip</translation>
    </message>
</context>
<context>
    <name>TfrmUpload</name>
    <message>
        <source>下载转码器失败: %s</source>
        <translation>The transcoder could not be downloaded: %s</translation>
    </message>
    <message>
        <source>网络链接错误， 请检查您的网络是否正常，然后再试</source>
        <translation>Network connection error. Please check your network and try again</translation>
    </message>
    <message>
        <source>解析题库文件中...</source>
        <translation>Parsing the question template...</translation>
    </message>
    <message>
        <source>检查是否存在重复试题...</source>
        <translation>Checking for duplicate questions...</translation>
    </message>
    <message>
        <source>获取上传数据中...</source>
        <translation>Fetching the upload list...</translation>
    </message>
    <message>
        <source>文件上传中...</source>
        <translation>Uploading files...</translation>
    </message>
    <message>
        <source>数据处理中...</source>
        <translation>Importing questions...</translation>
    </message>
    <message>
        <source>您所选择的文件不存在</source>
        <translation>The file you chose does not exist</translation>
    </message>
    <message>
        <source>您选择的文件夹是空文件夹， 请重新选择</source>
        <translation>The folder you chose is empty. Please choose another one</translation>
    </message>
    <message>
        <source>您的模板文件 %s 大于2M, 请分做几个模板文件进行上传</source>
        <translation>Your template file %s is larger than 2 MB. Please split it into several template files and upload them one by one</translation>
    </message>
    <message>
        <source>您当前没有剩余空间了，请升级您的账号会员级别或者购买空间，非常感谢您的支持！</source>
        <translation>You have no storage space left. Please upgrade your membership level or buy more space. Thank you for your support!</translation>
    </message>
    <message>
        <source>请不要上传色情、危害国家安全、宗教等非法音视频文件， 一经发现，将无条件删除所有文件，并永久性禁用账户</source>
        <translation>Do not upload pornographic, religious or other illegal audio or video files, or files that endanger national security. If any are found, all files will be deleted without notice and the account will be disabled permanently</translation>
    </message>
    <message>
        <source>没有在您的试题模板中解析出任何试题，请检查您的文件是否符合格式标准，请修改后再试</source>
        <translation>No questions were found in your template. Please check that the file follows the template format, correct it and try again</translation>
    </message>
    <message>
        <source>成功识别%d道题， 请确认检查下面的信息：
<byte value="xd"/> %s</source>
        <translation>%d questions were recognised. Please check the following remarks:
 %s</translation>
    </message>
    <message>
        <source>第%d题：%s</source>
        <translation>Question %d: %s</translation>
    </message>
    <message>
        <source>成功识别出%d道题, 其中有%d道题在文档中存在重复，如下：
<byte value="xd"/>%s 。
<byte value="xd"/>是否继续导入？</source>
        <translation>%d questions were recognised; %d of them occur more than once in the document:
%s.
Import anyway?</translation>
    </message>
    <message>
        <source>成功识别出%d道题</source>
        <translation>%d questions were recognised</translation>
    </message>
    <message>
        <source>您已取消导入</source>
        <translation>You cancelled the import</translation>
    </message>
    <message>
        <source>没有可用的转码工具，需要转码的文件无法上传，本次导入已停止。请稍后重新开始上传导入</source>
        <translation>No transcoder is available, so the files that need transcoding cannot be uploaded; the import was stopped. Please start the upload and import again later</translation>
    </message>
    <message>
        <source>文件 %s 不存在，请检查后重试</source>
        <translation>The file %s does not exist. Please check it and try again</translation>
    </message>
    <message>
        <source>无法为文件 %s 生成上传链接，请稍后再试</source>
        <translation>No upload link could be created for the file %s. Please try again later</translation>
    </message>
    <message>
        <source>文件 %s 上传失败</source>
        <translation>The file %s failed to upload</translation>
    </message>
    <message>
        <source>程序所需要的文件丢失， 请重新下载安装本工具</source>
        <translation>A file the program needs is missing. Please download and install this tool again</translation>
    </message>
    <message>
        <source>无法链接到服务，请检查服务器是否打开Veranexa服务，输入的服务器地址是否正确</source>
        <translation>Cannot connect to the service. Please check that the Veranexa service runs on the server and that the server address is correct</translation>
    </message>
    <message>
        <source>服务器错误，已连接到服务， 但服务器无法创建文件，请检查服务器是否有充足的空间</source>
        <translation>Server error: connected to the service, but the server cannot create the file. Please check that the server has enough free space</translation>
    </message>
    <message>
        <source>正在进行文件转码: %d, %s</source>
        <translation>Transcoding: %d, %s</translation>
    </message>
    <message>
        <source>正在上传文件: %d/%d, %s</source>
        <translation>Uploading file %d/%d, %s</translation>
    </message>
    <message>
        <source>试题上传失败： %s</source>
        <translation>The questions could not be imported: %s</translation>
    </message>
    <message>
        <source>未知错误</source>
        <translation>Unknown error</translation>
    </message>
    <message>
        <source>您所选择的 %s 不是一个普通文件，请选择试题模板文件</source>
        <translation>%s is not a regular file. Please choose a question template file</translation>
    </message>
    <message>
        <source>模板中的%d道试题都已在题库中，没有导入任何试题</source>
        <translation>All %d questions of the template are already in the question bank; no question was imported</translation>
    </message>
</context>
<context>
    <name>main</name>
    <message>
        <source>Veranexa文件批量上传工具</source>
        <translation>Veranexa Batch File Uploader</translation>
    </message>
</context>
<context>
    <name>uploaderui::TfrmDownloadFFmpeg</name>
    <message>
        <source>转码工具下载中，请稍后</source>
        <translation>Downloading the transcoder, please wait</translation>
    </message>
    <message>
        <source>您的文件需要转码后才能在网络上查看，正在为您下载转码工具并自动转码， 请稍等</source>
        <translation>Your files must be transcoded before they can be viewed online. The transcoder is being downloaded and will transcode them automatically. Please wait</translation>
    </message>
    <message>
        <source>取消(&amp;C)</source>
        <translation>&amp;Cancel</translation>
    </message>
</context>
<context>
    <name>uploaderui::TfrmDuplicate</name>
    <message>
        <source>存在重复试题</source>
        <translation>Duplicate questions</translation>
    </message>
    <message>
        <source>第几题</source>
        <translation>Question</translation>
    </message>
    <message>
        <source>试题标题</source>
        <translation>Question title</translation>
    </message>
    <message>
        <source>全部导入</source>
        <translation>Import all</translation>
    </message>
    <message>
        <source>取消导入</source>
        <translation>Cancel import</translation>
    </message>
    <message>
        <source>第%d题</source>
        <translation>Question %d</translation>
    </message>
    <message>
        <source>共%d道试题， 其中%d道试题已存在题库中， 请选择导入方式</source>
        <translation>%d questions in total, %d of them already in the question bank. Please choose how to import</translation>
    </message>
    <message>
        <source>确认导入%d题</source>
        <translation>Import %d questions</translation>
    </message>
</context>
<context>
    <name>uploaderui::TfrmFeatures</name>
    <message>
        <source>请选择您要使用的功能</source>
        <translation>Please choose a feature</translation>
    </message>
    <message>
        <source>批量上传音频视频</source>
        <translation>Batch upload audio and video</translation>
    </message>
    <message>
        <source>批量上传考生头像</source>
        <translation>Batch upload examinee photos</translation>
    </message>
</context>
<context>
    <name>uploaderui::TfrmLogin</name>
    <message>
        <source>Veranexa音视频批量上传工具</source>
        <translation>Veranexa Audio and Video Batch Uploader</translation>
    </message>
    <message>
        <source>请先登录</source>
        <translation>Please log in first</translation>
    </message>
    <message>
        <source>请输入局域网系统的链接</source>
        <translation>Enter the address of the LAN system</translation>
    </message>
    <message>
        <source>服务器地址：</source>
        <translation>Server address:</translation>
    </message>
    <message>
        <source>例如：</source>
        <translation>For example: </translation>
    </message>
    <message>
        <source>需要包括端口</source>
        <translation>the port is required</translation>
    </message>
    <message>
        <source>请输入手机或邮箱</source>
        <translation>Enter your mobile number or e-mail</translation>
    </message>
    <message>
        <source>请输入手机号码或邮箱</source>
        <translation>Enter your mobile phone number or e-mail address</translation>
    </message>
    <message>
        <source>手机或邮箱：</source>
        <translation>Mobile or e-mail:</translation>
    </message>
    <message>
        <source>请输入密码</source>
        <translation>Enter your password</translation>
    </message>
    <message>
        <source>密码：</source>
        <translation>Password:</translation>
    </message>
    <message>
        <source>登录</source>
        <translation>Log in</translation>
    </message>
    <message>
        <source>Veranexa - 轻松组织考试</source>
        <translation>Veranexa - exams made easy</translation>
    </message>
    <message>
        <source>登录中..</source>
        <translation>Logging in..</translation>
    </message>
</context>
<context>
    <name>uploaderui::TfrmMain</name>
    <message>
        <source>Veranexa本地工具</source>
        <translation>Veranexa Local Tool</translation>
    </message>
    <message>
        <source>Veranexa本地上传工具 - 批量上传音频、视频、照片</source>
        <translation>Veranexa Local Uploader - batch upload of audio, video and photos</translation>
    </message>
    <message>
        <source>文件：%s, 成功上传了 %d 个试题 %d 个文件 共 %s </source>
        <translation>File: %s, uploaded %d questions and %d files, %s in total </translation>
    </message>
</context>
<context>
    <name>uploaderui::TfrmUpload</name>
    <message>
        <source>Veranexa - 更智能的在线考试系统</source>
        <translation>Veranexa - the smarter online exam system</translation>
    </message>
    <message>
        <source>选择文件</source>
        <translation>Choose...</translation>
    </message>
    <message>
        <source>开始上传导入</source>
        <translation>Start upload and import</translation>
    </message>
    <message>
        <source>返回功能列表(&amp;B)</source>
        <translation>&amp;Back to the features</translation>
    </message>
    <message>
        <source>请选择文件</source>
        <translation>Please choose the files</translation>
    </message>
    <message>
        <source>导入的试题模板文件：</source>
        <translation>Question template to import:</translation>
    </message>
    <message>
        <source>请点击右侧的按钮选择文件</source>
        <translation>Click the button on the right to choose</translation>
    </message>
    <message>
        <source>音视频存放根目录：</source>
        <translation>Root folder of the audio and video files:</translation>
    </message>
    <message>
        <source>可用%s, 已用%s, 剩余%s</source>
        <translation>Available %s, used %s, left %s</translation>
    </message>
    <message>
        <source>所有文件(*.docx, *.xlsx)|*.docx;*.xlsx|Word文档(*.docx)|*.docx|Excel文档(*.xlsx)|*.xlsx</source>
        <translation>All templates (*.docx, *.xlsx)|*.docx;*.xlsx|Word documents (*.docx)|*.docx|Excel workbooks (*.xlsx)|*.xlsx</translation>
    </message>
</context>
<context>
    <name>uploaderui::TfrmUploadPhoto</name>
    <message>
        <source>选择文件夹(&amp;S)</source>
        <translation>&amp;Select folder</translation>
    </message>
    <message>
        <source>开始检查图片(&amp;C)</source>
        <translation>&amp;Check photos</translation>
    </message>
    <message>
        <source>全选</source>
        <translation>Select all</translation>
    </message>
    <message>
        <source>取消全选</source>
        <translation>Select none</translation>
    </message>
    <message>
        <source>检查完成开始上传(&amp;U)</source>
        <translation>Checked, start &amp;upload</translation>
    </message>
    <message>
        <source>登录查看考生照片(&amp;V)</source>
        <translation>&amp;View examinee photos</translation>
    </message>
    <message>
        <source>完成(&amp;F)</source>
        <translation>&amp;Finish</translation>
    </message>
    <message>
        <source>返回选择功能</source>
        <translation>Back to the features</translation>
    </message>
    <message>
        <source>批量导入考生照片</source>
        <translation>Import examinee photos</translation>
    </message>
    <message>
        <source>第一步：选择文件</source>
        <translation>Step 1: choose files</translation>
    </message>
    <message>
        <source>第二步：检查文件</source>
        <translation>Step 2: check files</translation>
    </message>
    <message>
        <source>第三步：上传头像</source>
        <translation>Step 3: upload photos</translation>
    </message>
    <message>
        <source>请选择考生照片所在的文件夹</source>
        <translation>Please choose the folder that holds the examinee photos</translation>
    </message>
    <message>
        <source>检查并选择要上传的文件，不上传者请取消勾选 </source>
        <translation>Check and choose the files to upload; untick those not to upload </translation>
    </message>
    <message>
        <source>#</source>
        <translation>#</translation>
    </message>
    <message>
        <source>正在上传，请稍候</source>
        <translation>Uploading, please wait</translation>
    </message>
    <message>
        <source>正在上传，请稍候...</source>
        <translation>Uploading, please wait...</translation>
    </message>
    <message>
        <source>使用说明</source>
        <translation>Instructions</translation>
    </message>
    <message>
        <source>1. 批量导入考生照片只支持jpg和png两种图片格式。</source>
        <translation>1. Only JPG and PNG images can be imported as examinee photos.</translation>
    </message>
    <message>
        <source>2. 照片的文件名采用：登录字段唯一值.jpg 或 登录字段唯一值.png 格式。</source>
        <translation>2. Name each photo after the unique login value: login-value.jpg or login-value.png.</translation>
    </message>
    <message>
        <source>3. 登录字段唯一值是每个考生的登录账号，例如: 如果您在系统中使用手机做为登录字段，则照片以考生的手机号命名。</source>
        <translation>3. The unique login value is each examinee&apos;s login account; for example, if the system uses the mobile number as the login field, name each photo after the examinee&apos;s mobile number.</translation>
    </message>
    <message>
        <source>查看详细使用说明</source>
        <translation>Detailed instructions</translation>
    </message>
    <message>
        <source>已阅读使用说明</source>
        <translation>I have read the instructions</translation>
    </message>
    <message>
        <source>重新发送确认(&amp;R)</source>
        <translation>&amp;Resend confirmation</translation>
    </message>
    <message>
        <source>正在发送确认，请稍候...</source>
        <translation>Sending the confirmation, please wait...</translation>
    </message>
</context>
<context>
    <name>uploaderui::TfrmUploaded</name>
    <message>
        <source>上传成功</source>
        <translation>Upload complete</translation>
    </message>
    <message>
        <source>继续上传</source>
        <translation>Upload more</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Quit</translation>
    </message>
</context>
</TS>
